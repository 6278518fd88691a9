// libbacktrace's file and memory access, and its sort, which the program
// supplies in place of the library's own (posix.c, mmapio.c, mmap.c,
// sort.c):
// - It opens no file by a name that a working directory or a link map could
//   steer. The running image is handed to it, already open, and so are the
//   libraries that hold frames, each held to the library as loaded; on
//   Linux the only other files it opens are debug files where the image's
//   build id or debug link name them (debug_files.hpp), and only if such a
//   file is regular, opened so that nothing can make it wait, and the
//   image's own.
// - It reads into memory of its own and never past a file's end, so a file
//   whose headers point beyond it reads as damaged instead of faulting.
// - Its memory is asked of the system in chunks as it needs them, never of
//   the heap, and none of it before a trace is asked for.
// Errors go to libbacktrace's callback as the library's own do: with an
// errno value when the system refused, 0 when the file's contents are wrong.
// - Its sort is sort.c's quicksort, which asks for no memory, as glibc's
//   qsort may: elements that compare equal end in the same order as
//   there. A table already in order, as much of what the debug
//   information holds is, is left after one pass; elements are swapped a
//   word at a time where whole words fit.

#include "backtrace_port.hpp"

#include "debug_files.hpp"
#include "native_file.hpp"
#include "sanitizers.hpp"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

extern "C" {
#include <backtrace.h>
#include <internal.h>
}

namespace {

// ---- Files ----

using stack_trace_detail::native_file;

struct open_file {
  bool in_use = false;
  native_file native{};
  std::uint64_t size = 0;
};

// libbacktrace holds at most the image and one debug file open at once.
std::array<open_file, 4> files{};
open_file given_image{};
// The libraries' files, under the names the loader knows them by; once
// libbacktrace has asked for one, which it does after the image, a debug
// file it looks for is a library's, which is not read.
struct given_library {
  const char* name = nullptr;
  open_file file;
};
std::array<given_library, 4> given_libraries{};
bool reading_libraries = false;
bool opened_debug_file = false;
bool foreign_debug_file = false;
int debug_file_open_error = 0;
native_file image_native{};  // the image's file, which a debug file must describe

// A file's descriptor for libbacktrace: on Linux its own, which
// libbacktrace hands to fstat to measure a debug file for its CRC; on
// Windows, whose handles are not ints, its place here.
int descriptor_of(std::size_t index)
{
#if defined(_WIN32)
  return static_cast<int>(index);
#else
  return files[index].native;
#endif
}

int add_file(const open_file& file)
{
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].in_use) {
      files[i] = file;
      files[i].in_use = true;
      return descriptor_of(i);
    }
  }
  return -1;
}

open_file* file_of(int descriptor)
{
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].in_use && descriptor >= 0 && descriptor_of(i) == descriptor) {
      return &files[i];
    }
  }
  return nullptr;
}

// Reads exactly count bytes at offset, or says why not with an errno value:
// EIO for a file shorter than when it was measured, changed while being read.
// (It stands for libbacktrace's read.c, which upstream still gets wrong at
// ianlancetaylor/libbacktrace 5f4a6d4: read.c:77 reads each chunk of a
// short read into the view's start, not past what it has, and read.c:81
// and read.c:92 hand memory from backtrace_alloc to free.)
int read_at(const open_file& file, std::uint64_t offset, std::byte* into, std::size_t count)
{
  return backtrace_port::read_refused(offset, count)
             ? EIO
             : stack_trace_detail::read_exactly(file.native, offset, into, count);
}

#if !defined(_WIN32)

// Opens a debug file if it is a regular file that describes the image.
// O_NONBLOCK, so that a FIFO in its place cannot make the open wait for a
// writer. One that cannot be opened, or is another program's, is as good
// as not there: the image may name the frames itself.
int open_debug_file(const char* path, int* does_not_exist)
{
  *does_not_exist = 1;
  const int native = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (native < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      debug_file_open_error = errno;
    }
    return -1;
  }
  struct stat status {
  };
  if (::fstat(native, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(native);
    return -1;
  }
  *does_not_exist = 0;
  if (const int described =
          stack_trace_detail::describes_image(image_native, native, static_cast<std::uint64_t>(status.st_size), path);
      described != 0) {
    ::close(native);
    if (described > 0) {
      debug_file_open_error = described;
    } else {
      foreign_debug_file = true;
    }
    return -1;
  }
  const int descriptor = add_file({true, native, static_cast<std::uint64_t>(status.st_size)});
  if (descriptor < 0) {
    ::close(native);
    return -1;
  }
  *does_not_exist = 0;
  opened_debug_file = true;
  return descriptor;
}

#endif

// ---- Memory ----

// Under AddressSanitizer, which cannot see into memory the port takes from
// the system, the port says itself what is in use: its free memory is
// poisoned, each block unpoisoned as far as it was asked for when it is
// handed out, and a granule after each kept poisoned, so that libbacktrace
// reading or writing past a block is reported. (The port's own reads and
// writes of its free lists are not checked.)

// Every block is a multiple of this, aligned to it, and big enough to hold
// a free_block once it is given back.
constexpr std::size_t granule = 16;
#if defined(ARRAY_EXERCISE_ASAN)
constexpr std::size_t redzone = granule;
void poison(void* start, std::size_t size)
{
  __asan_poison_memory_region(start, size);
}
void unpoison(void* start, std::size_t size)
{
  __asan_unpoison_memory_region(start, size);
}
#else
constexpr std::size_t redzone = 0;
void poison(void* /*start*/, std::size_t /*size*/) {}
void unpoison(void* /*start*/, std::size_t /*size*/) {}
#endif
// Memory is asked of the system a chunk at a time, or as much as one block
// needs. A damaged file's counts can ask for anything: past this much in
// all, the trace does without, and says so.
constexpr std::size_t chunk_size = std::size_t{1} << 20U;
constexpr std::size_t memory_limit = std::size_t{256} << 20U;

struct free_block {
  std::size_t size;
  free_block* next;
};

std::byte* chunk = nullptr;
std::size_t chunk_used = 0;
std::size_t chunk_capacity = 0;
std::size_t memory_taken = 0;
// Given-back blocks by size, so that one is found in a step or two however
// many wait, not by a search of them all: a list for each size up to
// exact_sizes granules, then one for each doubling; a bit for each list
// that holds any. They live at the start of the first chunk, so that a
// normal run keeps no more of them than a pointer.
constexpr std::size_t exact_sizes = 64;
constexpr std::size_t size_classes = 128;
struct free_lists {
  std::array<free_block*, size_classes> heads{};
  std::array<std::uint64_t, size_classes / 64> held{};
};
free_lists* lists = nullptr;

std::size_t class_of(std::size_t size)
{
  const std::size_t granules = size / granule;
  if (granules <= exact_sizes) {
    return granules - 1;
  }
  return std::min(exact_sizes - 1 + static_cast<std::size_t>(std::bit_width(granules / exact_sizes)), size_classes - 1);
}

void mark(std::size_t class_index, bool held)
{
  const std::uint64_t bit = std::uint64_t{1} << (class_index % 64);
  std::uint64_t& word = lists->held[class_index / 64];
  word = held ? word | bit : word & ~bit;
}

// The first class at or past from that holds a block, or size_classes.
std::size_t held_from(std::size_t from)
{
  for (std::size_t word = from / 64; word < lists->held.size(); ++word) {
    const std::uint64_t bits =
        lists->held[word] & (word == from / 64 ? ~std::uint64_t{0} << (from % 64) : ~std::uint64_t{0});
    if (bits != 0) {
      return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  return size_classes;
}

// Zeroed pages from the system, or nullptr.
void* system_memory(std::size_t size)
{
#if defined(_WIN32)
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
#endif
}

// libbacktrace gives back whole blocks and also parts of them (what a
// vector did not use), at any alignment: what holds a whole granule is kept
// for reuse.
[[gnu::no_sanitize_address]] void give_back(void* start, std::size_t size)
{
  poison(start, size);
  void* at = start;
  std::size_t room = size;
  if (lists == nullptr || std::align(granule, sizeof(free_block), at, room) == nullptr || room < granule) {
    return;
  }
  room &= ~(granule - 1);
  const std::size_t class_index = class_of(room);
  lists->heads[class_index] = ::new (at) free_block{room, lists->heads[class_index]};
  mark(class_index, true);
}

// A given-back block of at least size bytes, taken off its list, or
// nullptr: one of size's own list where every block there fits, else the
// first of the next list that holds any, all of whose blocks fit; past
// the exact sizes, the first that fits in size's own list before that.
[[gnu::no_sanitize_address]] free_block* reused(std::size_t size)
{
  if (lists == nullptr) {
    return nullptr;
  }
  const std::size_t own = class_of(size);
  std::size_t from = own;
  if (own >= exact_sizes) {
    for (free_block** link = &lists->heads[own]; *link != nullptr; link = &(*link)->next) {
      if (free_block* block = *link; block->size >= size) {
        *link = block->next;
        mark(own, lists->heads[own] != nullptr);
        return block;
      }
    }
    from = own + 1;
  }
  const std::size_t found = held_from(from);
  if (found == size_classes) {
    return nullptr;
  }
  free_block* block = lists->heads[found];
  lists->heads[found] = block->next;
  mark(found, block->next != nullptr);
  return block;
}

[[gnu::no_sanitize_address]] void* take(std::size_t asked)
{
  // Refused before it is rounded, so that no size can round to a small one.
  if (asked > memory_limit || backtrace_port::memory_refused()) {
    return nullptr;
  }
  const std::size_t size = std::max(granule, (asked + granule - 1) & ~(granule - 1)) + redzone;
  if (free_block* block = reused(size); block != nullptr) {
    const std::size_t left = block->size - size;
    void* start = block;
    if (left > 0) {
      give_back(static_cast<std::byte*>(start) + size, left);
    }
    unpoison(start, asked);
    return start;
  }
  if (chunk_capacity - chunk_used < size) {
    // The first chunk holds the free lists too.
    const std::size_t lists_room = lists == nullptr ? (sizeof(free_lists) + granule - 1) & ~(granule - 1) : 0;
    const std::size_t wanted = std::max(chunk_size, size + lists_room);
    void* fresh = memory_taken + wanted > memory_limit ? nullptr : system_memory(wanted);
    if (fresh == nullptr) {
      return nullptr;
    }
    if (chunk_capacity > chunk_used) {
      give_back(chunk + chunk_used, chunk_capacity - chunk_used);
    }
    chunk = static_cast<std::byte*>(fresh);
    chunk_used = 0;
    chunk_capacity = wanted;
    memory_taken += wanted;
    poison(chunk, chunk_capacity);
    if (lists == nullptr) {
      unpoison(chunk, sizeof(free_lists));
      lists = ::new (chunk) free_lists{};
      chunk_used = lists_room;
    }
  }
  void* start = chunk + chunk_used;
  chunk_used += size;
  unpoison(start, asked);
  return start;
}

}  // namespace

namespace backtrace_port {

void give_image(native_file file, std::uint64_t size)
{
  given_image = {true, file, size};
  image_native = file;
}

void give_library(const char* name, native_file file, std::uint64_t size)
{
  for (given_library& each : given_libraries) {
    if (!each.file.in_use) {
      each = {name, {true, file, size}};
      return;
    }
  }
  stack_trace_detail::close_file(file);
}

void drop_unasked()
{
  for (given_library& each : given_libraries) {
    if (each.file.in_use) {
      stack_trace_detail::close_file(each.file.native);
      each.file.in_use = false;
    }
  }
}

bool debug_file_opened()
{
  return opened_debug_file;
}

int debug_file_error()
{
  return debug_file_open_error;
}

bool debug_file_foreign()
{
  return foreign_debug_file;
}

unsaid unsaid_findings(backtrace_state* state)
{
  // The trace's state is not threaded: libbacktrace writes them plainly.
  return {.no_line_tables = state->no_debug_info != 0, .link_mismatch = state->debuglink_mismatch != 0};
}

}  // namespace backtrace_port

// ---- What libbacktrace calls ----

extern "C" {

int backtrace_open(const char* filename, backtrace_error_callback /*error_callback*/, void* /*data*/,
                   int* does_not_exist)
{
  int unused = 0;
  int* missing = does_not_exist != nullptr ? does_not_exist : &unused;
  *missing = 0;
  if (std::strcmp(filename, backtrace_port::image_name) == 0 && given_image.in_use) {
    const int descriptor = add_file(given_image);
    if (descriptor >= 0) {
      given_image.in_use = false;
    }
    return descriptor;
  }
  for (given_library& each : given_libraries) {
    if (each.file.in_use && std::strcmp(filename, each.name) == 0) {
      const int descriptor = add_file(each.file);
      if (descriptor >= 0) {
        each.file.in_use = false;
        reading_libraries = true;
      }
      return descriptor;
    }
  }
#if !defined(_WIN32)
  if (!reading_libraries && stack_trace_detail::is_debug_file_place(filename)) {
    return open_debug_file(filename, missing);
  }
#endif
  // Any other file, such as a library the link map names that holds no
  // frame, is not read: as far as the trace goes, it is not there.
  *missing = 1;
  return -1;
}

int backtrace_close(int descriptor, backtrace_error_callback error_callback, void* data)
{
  open_file* file = file_of(descriptor);
  if (file == nullptr) {
    error_callback(data, "close", EBADF);
    return 0;
  }
  stack_trace_detail::close_file(file->native);
  file->in_use = false;
  return 1;
}

int backtrace_get_view(backtrace_state* state, int descriptor, off_t offset, uint64_t size,
                       backtrace_error_callback error_callback, void* data, backtrace_view* view)
{
  const open_file* file = file_of(descriptor);
  if (file == nullptr) {
    error_callback(data, "read", EBADF);
    return 0;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  if (offset < 0 || size > file->size || start > file->size - size || size > SIZE_MAX) {
    error_callback(data, "the file ends before the part its headers point to", 0);
    return 0;
  }
  auto* base = static_cast<std::byte*>(backtrace_alloc(state, static_cast<std::size_t>(size), error_callback, data));
  if (base == nullptr) {
    return 0;
  }
  if (const int error = read_at(*file, start, base, static_cast<std::size_t>(size)); error != 0) {
    backtrace_free(state, base, static_cast<std::size_t>(size), nullptr, nullptr);
    error_callback(data, "read", error);
    return 0;
  }
  view->base = base;
  view->data = base;
  view->len = static_cast<std::size_t>(size);
  return 1;
}

void backtrace_release_view(backtrace_state* state, backtrace_view* view, backtrace_error_callback error_callback,
                            void* data)
{
  backtrace_free(state, view->base, view->len, error_callback, data);
  view->data = nullptr;
  view->base = nullptr;
}

void* backtrace_alloc(backtrace_state* /*state*/, std::size_t size, backtrace_error_callback error_callback, void* data)
{
  void* block = take(size);
  if (block == nullptr && error_callback != nullptr) {
    error_callback(data, "alloc", ENOMEM);
  }
  return block;
}

void backtrace_free(backtrace_state* /*state*/, void* mem, std::size_t size,
                    backtrace_error_callback /*error_callback*/, void* /*data*/)
{
  if (mem != nullptr) {
    give_back(mem, size);
  }
}

// The vectors grow and shrink as libbacktrace's own mmap.c has them do.
void* backtrace_vector_grow(backtrace_state* state, std::size_t size, backtrace_error_callback error_callback,
                            void* data, backtrace_vector* vec)
{
  if (size > vec->alc) {
    constexpr std::size_t page = 4096;
    std::size_t wanted = vec->size + size;
    if (vec->size == 0) {
      wanted = 16 * size;
    } else if (wanted < page) {
      wanted = std::min(wanted * 2, page);
    } else {
      wanted = (wanted * 2 + page - 1) & ~(page - 1);
    }
    void* base = backtrace_alloc(state, wanted, error_callback, data);
    if (base == nullptr) {
      return nullptr;
    }
    if (vec->base != nullptr) {
      std::memcpy(base, vec->base, vec->size);
      backtrace_free(state, vec->base, vec->size + vec->alc, error_callback, data);
    }
    vec->base = base;
    vec->alc = wanted - vec->size;
  }
  void* added = static_cast<std::byte*>(vec->base) + vec->size;
  vec->size += size;
  vec->alc -= size;
  return added;
}

void* backtrace_vector_finish(backtrace_state* /*state*/, backtrace_vector* vec,
                              backtrace_error_callback /*error_callback*/, void* /*data*/)
{
  void* finished = vec->base;
  vec->base = static_cast<std::byte*>(vec->base) + vec->size;
  vec->size = 0;
  return finished;
}

int backtrace_vector_release(backtrace_state* state, backtrace_vector* vec, backtrace_error_callback error_callback,
                             void* data)
{
  backtrace_free(state, static_cast<std::byte*>(vec->base) + vec->size, vec->alc, error_callback, data);
  vec->alc = 0;
  if (vec->size == 0) {
    vec->base = nullptr;
  }
  return 1;
}

// sort.c's quicksort (libbacktrace's, under its BSD-3-clause licence), the
// same steps, without recursion: each part left
// for later is sorted alone, so the order they are taken in changes
// nothing. The smaller part is sorted first, so that at most one part for
// each bit of a count waits.
void backtrace_qsort(void* base, std::size_t count, std::size_t size, int (*compar)(const void*, const void*))
{
  auto* const first = static_cast<std::byte*>(base);
  const auto at = [first, size](std::size_t index) { return first + index * size; };
  const auto swap = [size](std::byte* a, std::byte* b) {
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
      std::uint64_t t = 0;
      std::uint64_t u = 0;
      std::memcpy(&t, a + i, sizeof t);
      std::memcpy(&u, b + i, sizeof u);
      std::memcpy(a + i, &u, sizeof u);
      std::memcpy(b + i, &t, sizeof t);
    }
    for (; i < size; ++i) {
      std::swap(a[i], b[i]);
    }
  };
  std::size_t ordered = 1;
  while (ordered < count && compar(at(ordered - 1), at(ordered)) <= 0) {
    ++ordered;
  }
  if (ordered >= count) {
    return;
  }
  struct part {
    std::size_t start;
    std::size_t count;
  };
  std::array<part, std::numeric_limits<std::size_t>::digits> waiting{};
  std::size_t waiting_count = 0;
  part now{0, count};
  for (;;) {
    if (now.count < 2) {
      if (waiting_count == 0) {
        return;
      }
      now = waiting[--waiting_count];
      continue;
    }
    // The middle element is the pivot: the tables sorted here tend to be
    // roughly in order, and it then halves them.
    std::byte* const pivot = at(now.start);
    swap(pivot, at(now.start + now.count / 2));
    std::size_t mid = 0;
    for (std::size_t i = 1; i < now.count; ++i) {
      if (compar(pivot, at(now.start + i)) > 0) {
        ++mid;
        if (i != mid) {
          swap(at(now.start + mid), at(now.start + i));
        }
      }
    }
    if (mid > 0) {
      swap(pivot, at(now.start + mid));
    }
    const part below{now.start, mid};
    const part above{now.start + mid + 1, now.count - (mid + 1)};
    const bool below_smaller = 2 * mid < now.count;
    waiting[waiting_count++] = below_smaller ? above : below;
    now = below_smaller ? below : above;
  }
}

}  // extern "C"
