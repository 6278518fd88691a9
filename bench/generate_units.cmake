# Writes UNITS translation units into FOLDER, each of FUNCTIONS functions:
# explicit instantiations of a class template's member, so that each is a
# symbol, a function in the debug information and its lines, as a large
# program's templates are. Run at build time; nothing it writes is kept in
# the source tree.
#
#   cmake -DFOLDER=... -DUNITS=N -DFUNCTIONS=M -P generate_units.cmake

math(EXPR last_unit "${UNITS} - 1")
math(EXPR last_function "${FUNCTIONS} - 1")
set(instantiations "")
foreach(n RANGE ${last_function})
  string(APPEND instantiations "template struct item<${n}>;\n")
endforeach()
foreach(unit RANGE ${last_unit})
  file(CONFIGURE OUTPUT "${FOLDER}/unit_${unit}.cpp" CONTENT "// Generated: unit ${unit} of a traced failure's larger program. Nothing calls it.
namespace unit_${unit} {

template <int N>
struct item {
  static int step(int x);
};

template <int N>
int item<N>::step(int x)
{
  return x * N + (x >> (N % 7));
}

${instantiations}
}  // namespace unit_${unit}
" @ONLY)
endforeach()
