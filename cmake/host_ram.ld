/* Host build only: gathers every zero-initialised variable of the firmware libraries
   (libfw_*.a) into one block, so that a power-on reset can clear them all at once.
   Coverage counters (__gcov*) stay outside, so a reset does not lose coverage. */
SECTIONS
{
  .fw_ram (NOLOAD) : ALIGN(64)
  {
    __fw_ram_start = .;
    *libfw_*.a:*(.bss.[!_]* .bss._Z* .bss COMMON)
    . = ALIGN(64);
    __fw_ram_end = .;
  }
}
/* The vector table's first entry names the stack top; on the host any address will do. */
PROVIDE(__STACK_TOP = __fw_ram_end);
INSERT BEFORE .bss;
