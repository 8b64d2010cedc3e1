/* Memory layout of the fluidiser image on the TM4C123GH6PM.
 *
 * Flash holds the vector table (at address 0, where the processor reads it at reset), code and
 * constants. SRAM holds, from its bottom up, the one 512-byte stack and the zero-initialised
 * variables. With the stack at the bottom of SRAM an overflow runs into the unmapped space below
 * 0x20000000 and faults instead of silently overwriting variables.
 *
 * Every variable of the system starts at 0, so .data must stay empty: the start-up only clears
 * .bss and copies nothing. Heap, exceptions and dynamic initialisers are refused at link time.
 * The image links with --orphan-handling=error: a section this script does not place (a
 * .noinit, say, that the start-up would not clear) fails the link.
 */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(ResetISR)

STACK_SIZE = 512;
VECTOR_TABLE_SIZE = 155 * 4;

SECTIONS
{
    .isr_vector 0x00000000 :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx .iplt)
    } > FLASH

    .rodata : ALIGN(4)
    {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    } > FLASH

    /* Unwind tables: with exceptions off only the library's "cannot unwind" index entries may
       appear; .ARM.extab (real unwind instructions) must stay empty. */
    .ARM.extab : { *(.ARM.extab .ARM.extab.*) } > FLASH
    .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } > FLASH

    /* Termination functions run by the exit processing should main return. */
    .fini_array : ALIGN(4)
    {
        __fini_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
        KEEP(*(.fini_array .dtors .dtors.*))
        __fini_array_end = .;
    } > FLASH

    /* Collected only to be checked empty: nothing needs a dynamic initialiser. */
    .init_array : ALIGN(4)
    {
        KEEP(*(.preinit_array .preinit_array.*))
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors .ctors.*))
    } > FLASH

    /* Tables the linker makes for indirect functions (ifuncs); none are used. */
    .rel.dyn : { *(.rel.iplt) } > FLASH
    .got : { *(.got .got.plt .igot .igot.plt) } > FLASH

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_bottom = .;
        . += STACK_SIZE;
        __STACK_TOP = .;
    } > SRAM

    .data : ALIGN(4)
    {
        *(.data .data.*)
        *(.tm_clone_table)
    } > SRAM AT > FLASH

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > SRAM

    /* Debug information stays in the ELF for GDB; it is never loaded. */
    .comment 0 : { *(.comment) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_macro 0 : { *(.debug_macro) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
}

ASSERT(ADDR(.isr_vector) == 0, "the vector table must sit at address 0")
ASSERT(SIZEOF(.isr_vector) == VECTOR_TABLE_SIZE, "the vector table must have 155 entries")
ASSERT(__STACK_TOP - __stack_bottom == STACK_SIZE, "the stack must be 512 bytes")
ASSERT(SIZEOF(.data) == 0, "initialised data found: every variable must start at 0 (.data must be empty)")
ASSERT(SIZEOF(.init_array) == 0, "dynamic initialiser found (.init_array/.ctors content)")
ASSERT(SIZEOF(.ARM.extab) == 0, "unwind tables found (.ARM.extab content): exceptions are not used")
ASSERT(SIZEOF(.rel.dyn) == 0 && SIZEOF(.got) == 0, "indirect function tables found (.got/.rel.dyn)")

/* Heap: nothing may allocate. */
ASSERT(!DEFINED(malloc) && !DEFINED(_malloc_r) && !DEFINED(calloc) && !DEFINED(_calloc_r)
       && !DEFINED(realloc) && !DEFINED(_realloc_r) && !DEFINED(free) && !DEFINED(_free_r),
       "heap use found (malloc/calloc/realloc/free)")
ASSERT(!DEFINED(_sbrk) && !DEFINED(_sbrk_r) && !DEFINED(sbrk), "heap use found (_sbrk)")
ASSERT(!DEFINED(_Znwj) && !DEFINED(_Znaj) && !DEFINED(_ZnwjRKSt9nothrow_t) && !DEFINED(_ZnajRKSt9nothrow_t)
       && !DEFINED(_ZdlPv) && !DEFINED(_ZdaPv) && !DEFINED(_ZdlPvj) && !DEFINED(_ZdaPvj),
       "heap use found (operator new/delete)")

/* Exceptions and the unwinder. */
ASSERT(!DEFINED(__cxa_throw) && !DEFINED(__cxa_allocate_exception) && !DEFINED(__cxa_begin_catch)
       && !DEFINED(__cxa_rethrow), "exception use found (__cxa_throw...)")
ASSERT(!DEFINED(__gxx_personality_v0) && !DEFINED(__aeabi_unwind_cpp_pr0) && !DEFINED(__aeabi_unwind_cpp_pr1)
       && !DEFINED(__aeabi_unwind_cpp_pr2) && !DEFINED(_Unwind_Resume) && !DEFINED(_Unwind_RaiseException),
       "unwinder use found (__gxx_personality_v0, __aeabi_unwind_cpp_pr*, _Unwind_*)")

/* Dynamic initialisation and run-time registration of destructors. */
ASSERT(!DEFINED(__cxa_atexit) && !DEFINED(atexit) && !DEFINED(__cxa_guard_acquire),
       "dynamic initialisation support found (__cxa_atexit, atexit, __cxa_guard_acquire)")
