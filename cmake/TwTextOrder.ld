/* The sections of code every run enters that are not functions of the
   order: the PLT and the .init/.fini stubs, placed before the program's
   functions so that they share the first 64 KiB block of the ordered code
   instead of taking blocks of their own after the last function. Only the
   placement changes: INSERT keeps the linker's default layout otherwise. */
SECTIONS
{
  .plt : { *(.plt) }
  .init : { KEEP (*(SORT_NONE(.init))) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
}
INSERT BEFORE .text;
