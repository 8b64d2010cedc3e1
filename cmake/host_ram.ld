/* Host build only: gathers every zero-initialised variable of the firmware libraries
   (libfw_*.a) into one block, so that a power-on reset can clear them all at once.
   Coverage counters (__gcov*) stay outside, so a reset does not lose coverage.

   The block opens with the RAM that only the interrupt handlers touch, up to __fw_isr_ram_end:
   the capture charts, which the foreground never reads or writes (the debug probe reads them
   from outside). The fast-forward leaves them out of what a loop pass can see;
   tests/sim/isr_ram_check.sh proves from the firmware's relocations that nothing the
   foreground runs refers to them. */
SECTIONS
{
  .fw_ram (NOLOAD) : ALIGN(64)
  {
    __fw_ram_start = .;
    *libfw_*.a:*(.bss.diag_i_chart_data .bss.diag_v_chart_data .bss.diag_fan_i_chart_data
                 .bss.diag_fan_v_chart_data .bss.diag_fan_o_chart_data)
    __fw_isr_ram_end = .;
    *libfw_*.a:*(.bss.[!_]* .bss._Z* .bss COMMON)
    . = ALIGN(64);
    __fw_ram_end = .;
  }
}
/* The vector table's first entry names the stack top; on the host any address will do. */
PROVIDE(__STACK_TOP = __fw_ram_end);
INSERT BEFORE .bss;
