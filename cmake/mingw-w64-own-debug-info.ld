/* Added to the mingw-w64 linker's default script: the .exe keeps the debug
   information of the program's own objects, which names a stack trace's
   frames and their source lines, and none of the runtime's, which comes in
   the runtime's archives and start-up objects and would more than double the
   file. (CMake hands the linker the program's own objects in an archive too,
   so the runtime's are named one by one.) Of the program's own, it keeps only
   what the trace reads. */
SECTIONS
{
  /DISCARD/ : {
    *libstdc++.a:*(.debug_*) *libgcc.a:*(.debug_*) *libgcc_eh.a:*(.debug_*)
    *libmingw32.a:*(.debug_*) *libmingwex.a:*(.debug_*) *libmoldname.a:*(.debug_*) *libmsvcrt.a:*(.debug_*)
    *libpthread.a:*(.debug_*) *libwinpthread.a:*(.debug_*) *libkernel32.a:*(.debug_*)
    *crt2.o(.debug_*) *crtbegin.o(.debug_*) *crtend.o(.debug_*)
    *(.debug_aranges) *(.debug_frame) *(.debug_loc) *(.debug_loclists)
  }
}
INSERT BEFORE .debug_info;
