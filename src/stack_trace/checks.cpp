// The trace's checks of itself: the walk for circles and for main's frame,
// the frames for the check's, and names and lines for what may be shown.

#include "checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "demangle.hpp"
#include "findings.hpp"
#include "plain_text.hpp"
#include "shown.hpp"

namespace stack_trace_detail {

std::uintptr_t code_at(std::uintptr_t address)
{
#if defined(__arm__)
  return address & ~std::uintptr_t{1};
#else
  return address;
#endif
}

bool starts_at(const frame& each, std::uintptr_t start)
{
  return !each.inlined && start != 0 && each.function_start != 0 && code_at(each.function_start) == code_at(start);
}

bool starts_as_main(const frame& each, std::uintptr_t main_start)
{
  return starts_at(each, main_start);
}

void check_walk(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t entry_point, std::uintptr_t check_pc)
{
  // A walk that comes back to a frame it has found, at the same return
  // address and the same place on the stack, goes round for ever: the
  // unwind tables lead back on themselves. A function that calls itself
  // gives the same return address at a new place each time. Where the
  // walk does not know the frames' places, a return address met a fourth
  // time is taken for a circle.
  constexpr std::size_t most_repeats = 3;
  trace.walked_main = no_frame;
  if (trace.walked_count == 0) {
    trace.unavailable = {reason::no_frames};
    return;
  }
  std::size_t entry = no_frame;
  bool any_in_no_module = false;
  bool passed_the_check = false;
  for (std::size_t i = 0; i < trace.walked_count; ++i) {
    const frame& each = trace.walked[i];
    passed_the_check = passed_the_check || each.pc == check_pc;
    // Every frame the walk finds is in the image or a library it loaded,
    // but the kernel's return from a signal handler, which qemu-user keeps
    // on a page of its own.
    const bool in_no_module = !each.in_image && each.module == nullptr && !each.signal_return;
    const auto seen =
        std::count_if(trace.walked.begin(), trace.walked.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const frame& earlier) { return earlier.pc == each.pc && earlier.stack == each.stack; });
    if (static_cast<std::size_t>(seen) == (each.stack != 0 ? 1 : most_repeats)) {
      trace.walked_count = i;
      note(trace, trace.walked_main == no_frame ? reason::walk_circles : reason::circles_past_main);
      return;
    }
    if (in_no_module) {
      note(trace, reason::frames_in_no_module);
      any_in_no_module = true;
    }
    if (trace.walked_main == no_frame && starts_as_main(each, main_start)) {
      trace.walked_main = i;
      continue;
    }
    // The C runtime's frames out to the program's entry point, and past
    // that only the system's (Windows').
    if (entry != no_frame && (each.in_image || in_no_module)) {
      note(trace, reason::walk_past_entry);
    }
    if (entry == no_frame && starts_at(each, entry_point)) {
      entry = i;
    }
  }
  // Without main's frame, a walk may still have ended where it should: at
  // the program's entry point, where the check ran before main started or
  // after it returned; in a library's code, the C runtime's that starts the
  // program or the system's that starts a thread, whose own tables end the
  // walk; on another thread, at the thread's first frame, which the
  // unwind tables say has no caller; or where a context began, which they
  // say so of too, or which no call entered.
  // (A library's frame past one in no module is where a walk that read
  // return addresses from whatever the stack held came to: no end to go by.)
  const frame& last = trace.walked[trace.walked_count - 1];
  const bool ended_in_a_library = !last.in_image && last.module != nullptr && !any_in_no_module;
  const bool thread_started_there = !trace.on_main_thread && last.function_start != 0;
  const bool context_started_there = (trace.walk_ended && last.function_start != 0) || last.context_start;
  if (trace.walk_circled) {
    note(trace, trace.walked_main == no_frame ? reason::walk_circles : reason::circles_past_main);
  } else if (trace.walked_main == no_frame && trace.walk_stopped) {
    note(trace, reason::walk_too_deep);
  } else if (trace.walked_main == no_frame &&
             (!passed_the_check ||
              (entry == no_frame && !ended_in_a_library && !thread_started_there && !context_started_there))) {
    // (The walk starts inside the call into the report, and so passes the
    // check's frame on any way out: one that never did came out where it
    // should not have, wherever it ended.)
    note(trace, reason::walk_damaged);
  }
}

namespace {

using plain_text::begins_with;
using plain_text::ends_with;

// A part or a copy of a function the compiler split off or specialised
// (".cold", ".constprop.0", ".isra.0") is named for the function, in the
// symbols and, after link-time optimisation, in the line tables' linkage
// names too. (A name as the source spells it may hold a dot of its own,
// clang's "(lambda at src/stack_trace/trace.cpp:27:15)".)
std::string_view without_suffix(std::string_view name)
{
  if (const auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) {
    name.remove_suffix(name.size() - dot);
  }
  return name;
}

// Where the bracketed part that ends just before end opens, scanning back
// over the brackets nested in it; 0 if it does not open.
std::size_t opening_of(std::string_view text, std::size_t end)
{
  int depth = 0;
  for (std::size_t at = end; at > 0; --at) {
    const char c = text[at - 1];
    depth += c == ')' || c == '>' || c == ']' || c == '}' ? 1 : 0;
    depth -= c == '(' || c == '<' || c == '[' || c == '{' ? 1 : 0;
    if (depth == 0) {
      return at - 1;
    }
  }
  return 0;
}

// Operators whose names hold brackets of their own.
constexpr std::array<std::string_view, 13> bracketed_operators{
    "operator<<=", "operator>>=", "operator->*", "operator<=>", "operator->", "operator<<", "operator>>",
    "operator<=",  "operator>=",  "operator()",  "operator[]",  "operator<",  "operator>"};

// The unqualified name a function's full name ends in, without its
// template's arguments: "run" for "void walk::run<int>", "operator()" for
// "main::{lambda()#1}::operator()".
std::string_view last_part(std::string_view name)
{
  for (const std::string_view each : bracketed_operators) {
    if (ends_with(name, each)) {
      return each;
    }
  }
  // An ABI tag ("[abi:cxx11]"), then a template's arguments.
  while (ends_with(name, std::string_view{"]"}) && name.find("[abi:") != std::string_view::npos) {
    name.remove_suffix(name.size() - opening_of(name, name.size()));
  }
  if (ends_with(name, std::string_view{">"}) && name.find("operator") == std::string_view::npos) {
    name.remove_suffix(name.size() - opening_of(name, name.size()));
  }
  // Back to the last "::" outside brackets; without one, to the space
  // that follows a template's return type, unless an operator's name
  // ("operator bool", "operator new") holds it.
  int depth = 0;
  for (std::size_t at = name.size(); at > 0; --at) {
    const char c = name[at - 1];
    depth += c == ')' || c == '>' || c == ']' || c == '}' ? 1 : 0;
    depth -= c == '(' || c == '<' || c == '[' || c == '{' ? 1 : 0;
    if (depth == 0 && c == ':' && at > 1 && name[at - 2] == ':') {
      name.remove_prefix(at);
      return name;
    }
  }
  if (const auto operator_at = name.find("operator"); operator_at != std::string_view::npos) {
    name.remove_prefix(operator_at);
    return name;
  }
  const auto space = name.rfind(' ');
  name.remove_prefix(space == std::string_view::npos ? 0 : space + 1);
  return name;
}

// A demangled function's full name, without what follows it: " [clone
// .cold]", its parameters and its qualifiers (" const", " &").
std::string_view function_name(std::string_view demangled)
{
  for (;;) {
    if (ends_with(demangled, std::string_view{"]"}) && demangled.find(" [clone ") != std::string_view::npos) {
      demangled.remove_suffix(demangled.size() - demangled.rfind(" [clone "));
    } else if (ends_with(demangled, std::string_view{" const"})) {
      demangled.remove_suffix(6);
    } else if (ends_with(demangled, std::string_view{" volatile"})) {
      demangled.remove_suffix(9);
    } else if (ends_with(demangled, std::string_view{" &"}) || ends_with(demangled, std::string_view{" &&"})) {
      demangled.remove_suffix(demangled.size() - demangled.rfind(' '));
    } else {
      break;
    }
  }
  if (ends_with(demangled, std::string_view{")"})) {
    demangled.remove_suffix(demangled.size() - opening_of(demangled, demangled.size()));
  }
  return demangled;
}

constexpr bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// A letter of an identifier, '_' among them.
constexpr bool is_letter(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether a mangled symbol the demangler could not read holds name, a plain
// identifier, as one of the names it is made of: its length in decimal,
// not part of a longer number, then its letters. (A name that is not an
// identifier, an operator's or a lambda's, is mangled otherwise: not to be
// told.)
bool holds_source_name(std::string_view symbol, std::string_view name)
{
  if (name.empty() || is_digit(name.front()) ||
      !std::ranges::all_of(name, [](char c) { return is_letter(c) || is_digit(c); })) {
    return true;
  }
  std::array<char, 24> length{};
  const auto written = std::to_chars(length.data(), length.data() + length.size(), name.size());
  const std::string_view prefix{length.data(), static_cast<std::size_t>(written.ptr - length.data())};
  for (std::size_t at = symbol.find(prefix); at != std::string_view::npos; at = symbol.find(prefix, at + 1)) {
    std::string_view rest = symbol;
    rest.remove_prefix(at + prefix.size());
    if ((at == 0 || !is_digit(symbol[at - 1])) && begins_with(rest, name)) {
      return true;
    }
  }
  return false;
}

// Past this, a symbol is not demangled to be held against a name: the
// demangler's stack grows with the name, and the check runs where a frame
// may have left little.
constexpr std::size_t longest_checked_symbol = 512;

}  // namespace

bool names_agree(const char* from_lines, const char* from_symbols)
{
  if (from_lines == nullptr || from_symbols == nullptr) {
    return true;
  }
  const std::string_view symbol = without_suffix(from_symbols);
  const std::string_view lines =
      begins_with(std::string_view{from_lines}, std::string_view{"_Z"}) ? without_suffix(from_lines) : from_lines;
  // (clang numbers the functions it makes of a unit's initialisers:
  // "__cxx_global_var_init.2", in both.)
  if (lines == symbol || without_suffix(lines) == symbol) {
    return true;
  }
  // A name the line tables give mangled is the linkage name, which is the
  // symbol's, or another name of the same function's (a constructor's or a
  // destructor's for a complete object and for a base, which one body can
  // serve): the same name demangled. One they give as the source does, the
  // symbol mangles, and it is the last part of the symbol's name demangled.
  const bool lines_mangled = begins_with(lines, std::string_view{"_Z"});
  if (!begins_with(symbol, std::string_view{"_Z"})) {
    return false;
  }
  if (symbol.size() > longest_checked_symbol || lines.size() > longest_checked_symbol) {
    return true;  // not to be told
  }
  std::array<char, longest_checked_symbol + 1> mangled{};
  name_buffer from_symbol;
  *plain_text::copy(symbol, mangled.data()) = '\0';
  if (demangle(mangled.data(), from_symbol) != demangling::done || from_symbol.size > longest_name) {
    // As clang mangles a constrained template's name, which GCC 12's
    // demangler does not read: the names it is made of still tell.
    return lines_mangled || holds_source_name(symbol, last_part(lines));
  }
  if (!lines_mangled) {
    return last_part(lines) == last_part(function_name(from_symbol.text()));
  }
  name_buffer from_lines_demangled;
  *plain_text::copy(lines, mangled.data()) = '\0';
  if (demangle(mangled.data(), from_lines_demangled) != demangling::done || from_lines_demangled.size > longest_name) {
    return false;
  }
  return from_lines_demangled.text() == from_symbol.text();
}

namespace {

// The frame of the function that holds the check, or no_frame. The call
// into the report returns to check_pc, where check_equal is inlined into
// the function that holds it, and that function may itself be inlined into
// others there: the first of those frames at the report's place is the
// holder. Where none is, the place is not to be trusted, and the frame the
// call is really in stands for it.
std::size_t find_check_frame(const captured_trace& trace, std::uintptr_t check_pc, check_place check)
{
  std::size_t at = 0;
  while (at < trace.count && trace.frames[at].pc != check_pc) {
    ++at;
  }
  for (std::size_t each = at; each < trace.count && trace.frames[each].pc == check_pc; ++each) {
    if (at_place(trace.frames[each], check)) {
      return each;
    }
    if (!trace.frames[each].inlined) {
      break;
    }
  }
  while (at < trace.count && trace.frames[at].inlined) {
    ++at;
  }
  return at < trace.count ? at : no_frame;
}

// The report's place for the check comes from the compiler, the trace's from
// the debug information: where the failed check's own frame disagrees,
// damaged or unread line tables are placing it.
void check_placement(captured_trace& trace, check_place check)
{
  if (trace.check_frame == no_frame || has_note(trace, note_kind::unnamed) || check.file == nullptr) {
    return;
  }
  const frame& holder = trace.frames[trace.check_frame];
  const bool any_lines =
      std::any_of(trace.frames.begin(), trace.frames.begin() + static_cast<std::ptrdiff_t>(trace.count),
                  [](const frame& each) { return each.file != nullptr; });
  if (holder.file == nullptr) {
    if (any_lines && !has_note(trace, note_kind::lost) && !has_note(trace, note_kind::lines_missing)) {
      note(trace, reason::check_frame_unplaced);
    }
    return;
  }
  if (!at_place(holder, check)) {
    note(trace, reason::check_misplaced);
  }
  // main's frame without a line where the check's has one, both of them the
  // program's own functions: the line a damaged unit's ranges lose, which
  // nothing else would say.
  if (trace.main_frame != no_frame && trace.frames[trace.main_frame].file == nullptr &&
      !has_note(trace, note_kind::lost) && !has_note(trace, note_kind::lines_missing)) {
    note(trace, reason::main_unplaced);
  }
}

}  // namespace

bool is_plausible_name(const char* name)
{
  if (name == nullptr) {
    return true;
  }
  std::string_view rest{name};
  if (plain_text::begins_with(rest, std::string_view{"_Z"})) {
    return true;  // mangled, which the demangler reads or says it cannot
  }
  // A template's arguments, last, may hold anything: clang's name a lambda
  // by its place, "(lambda at src/stack_trace/trace.cpp:27:15)".
  if (const auto open = rest.find('<'); open != std::string_view::npos && open > 0 && rest.back() == '>' &&
                                        !plain_text::begins_with(rest, std::string_view{"operator"})) {
    rest.remove_suffix(rest.size() - open);
  }
  if (plain_text::begins_with(rest, std::string_view{"operator"})) {
    return rest.size() > std::string_view{"operator"}.size();
  }
  if (plain_text::begins_with(rest, std::string_view{"~"})) {
    rest.remove_prefix(1);
  }
  // A number a compiler gives a function it makes ("__cxx_global_var_init.2").
  if (const auto dot = rest.rfind('.');
      dot != std::string_view::npos && dot + 1 < rest.size() &&
      std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(dot) + 1, rest.end(), is_digit)) {
    rest.remove_suffix(rest.size() - dot);
  }
  return !rest.empty() && !is_digit(rest.front()) &&
         std::ranges::all_of(rest, [](char c) { return is_letter(c) || is_digit(c) || c == '$'; });
}

namespace {

bool named_main(const frame& each)
{
  const auto is_main = [](const char* name) { return name != nullptr && std::string_view{name} == "main"; };
  return !each.inlined && each.in_image && (is_main(each.function) || is_main(each.symbol));
}

// main's frame, as the unwind tables place it, confirmed by its name where
// the frames have names; where the two disagree, the frame named main if
// there is one, and a note. Where main's start is not known, as in a
// library that links the check loaded by a program that does not export
// main, its name alone finds it; where nothing does, a note says so.
void find_main_frame(captured_trace& trace, std::uintptr_t main_start)
{
  std::size_t by_start = no_frame;
  std::size_t by_name = no_frame;
  for (std::size_t i = 0; i < trace.count; ++i) {
    if (by_start == no_frame && starts_as_main(trace.frames[i], main_start)) {
      by_start = i;
    }
    if (by_name == no_frame && named_main(trace.frames[i])) {
      by_name = i;
    }
  }
  if (main_start == 0) {
    trace.main_frame = by_name;
    if (by_name == no_frame && trace.on_main_thread) {
      note(trace, reason::main_unknown);
    }
    return;
  }
  trace.main_frame = by_start;
  if (has_note(trace, note_kind::unnamed)) {
    return;
  }
  const bool named_otherwise = by_start != no_frame && !named_main(trace.frames[by_start]) &&
                               (trace.frames[by_start].function != nullptr || trace.frames[by_start].symbol != nullptr);
  if (named_otherwise || (by_name != no_frame && by_name != by_start)) {
    trace.main_frame = by_name;
    note(trace, reason::main_unconfirmed);
  }
}

// Each frame's name from the line tables against the symbol table's, and
// frames of the image the symbols do not name, which a note already given
// may account for; each frame's source against its function's start's.
void check_names(captured_trace& trace)
{
  bool any_named = false;
  bool any_unnamed = false;
  bool any_unplaced = false;
  for (std::size_t i = 0; i < trace.count; ++i) {
    frame& each = trace.frames[i];
    if (each.signal_return) {
      continue;  // no function's, and so named by none
    }
    // The line tables' name for a frame's own function against the symbol
    // that holds its pc. Where that symbol starts where the unwind tables
    // start the function, two sources agree on it against one: its name is
    // shown, and the line tables' set aside.
    if (!each.inlined && named_from_file(each) && !names_agree(each.function, each.symbol)) {
      if (each.symbol != nullptr && each.symbol_start != 0 && each.function_start != 0 &&
          code_at(each.symbol_start) == code_at(each.function_start)) {
        each.function = each.symbol;
        note(trace, reason::line_names_set_aside);
      } else {
        note(trace, reason::names_disagree);
      }
    }
    // A name from the line tables, which an inlined function's is, with no
    // symbol to hold it against.
    if (named_from_file(each) && each.function != each.symbol && !is_plausible_name(each.function)) {
      note(trace, reason::names_implausible);
    }
    if (each.inlined || !named_from_file(each)) {
      continue;
    }
    // The frame's source against that of its function's start. (Code of
    // one function from two sources, other than through inlining, which
    // gives frames of their own, takes a #include inside a function.)
    if (each.file != nullptr && each.function_file != nullptr &&
        !same_source(source_of(each), source_of(each.function_file))) {
      note(trace, reason::lines_outside_function);
    }
    // The check's own frame has a note of its own.
    any_unplaced = any_unplaced || (each.file == nullptr && each.function_file != nullptr && i != trace.check_frame);
    // The symbol's address against where the unwind tables start the
    // function. Where the symbols alone name the frame, theirs is the name
    // the tables contradict, which a symbol table that lacks the function
    // (a static one stripped of its symbol) gives it, that of the function
    // before it: the name is set aside and the frame given by its address.
    // Where the line tables name it too, two sources stand against the
    // unwind tables' entry, and so against the frames the walk found past
    // this one by it.
    // (A thread's first frame, as glibc's clone3 has it, is described by a
    // table entry of its own that starts inside the function.)
    const bool thread_start = !trace.on_main_thread && i + 1 == trace.count;
    if (each.symbol_start != 0 && each.function_start != 0 && !thread_start &&
        code_at(each.symbol_start) != code_at(each.function_start)) {
      note(trace, reason::symbols_misplaced);
      if (each.function == each.symbol) {
        each.function = nullptr;
        continue;
      }
      note(trace, reason::unwind_tables_contradicted);
    }
    any_named = any_named || each.function != nullptr;
    any_unnamed = any_unnamed || each.function == nullptr;
  }
  if (any_named && any_unnamed && !has_note(trace, note_kind::unnamed) && !has_note(trace, note_kind::lost)) {
    note(trace, reason::frames_without_symbols);
  }
  if (any_unplaced && !has_note(trace, note_kind::unnamed) && !has_note(trace, note_kind::lost) &&
      !has_note(trace, note_kind::lines_missing)) {
    note(trace, reason::frame_unplaced);
  }
}

}  // namespace

void check_frames(captured_trace& trace, std::uintptr_t main_start, std::uintptr_t check_pc, check_place check)
{
  trace.check_frame = find_check_frame(trace, check_pc, check);
  find_main_frame(trace, main_start);
  // A main inside the check's frame is none: the short form would be empty.
  if (trace.main_frame != no_frame && trace.check_frame != no_frame && trace.main_frame < trace.check_frame) {
    trace.main_frame = no_frame;
    note(trace, reason::main_inside_the_check);
  }
  check_names(trace);
  check_placement(trace, check);
}

bool same_source(std::string_view left, std::string_view right, bool backslash)
{
  const auto separator = [&](char c) { return c == '/' || (backslash && c == '\\'); };
  return std::ranges::equal(left, right, [&](char l, char r) { return l == r || (separator(l) && separator(r)); });
}

bool at_place(const frame& each, check_place check)
{
  return each.file != nullptr && check.file != nullptr && each.line > 0 &&
         static_cast<unsigned>(each.line) == check.line && same_source(source_of(each), check.file);
}

}  // namespace stack_trace_detail
