#pragma once

// The files the trace reads, as the system gives them: the running image,
// and the debug file its build id names. One reader for all of them
// (native_file.cpp), which reads exactly what it is asked for or says why
// it did not.

#include <cstddef>
#include <cstdint>

namespace stack_trace_detail {

#if defined(_WIN32)
using native_file = void*;  // a HANDLE
#else
using native_file = int;
#endif

// Reads exactly count bytes at offset into into; returns 0, or an errno
// value: EIO for a file that ends first, as one changed while being read.
int read_exactly(native_file file, std::uint64_t offset, void* into, std::size_t count);

void close_file(native_file file);

}  // namespace stack_trace_detail
