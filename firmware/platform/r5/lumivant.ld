/* Memory of the real-time core as the firmware image uses it: the vectors in
 * the tightly coupled memory at 0, everything else in the DDR window that the
 * remoteproc carve-out reserves for the core. */
ENTRY(_reset)

MEMORY
{
    ATCM (rx)  : ORIGIN = 0x00000000, LENGTH = 64K
    DDR  (rwx) : ORIGIN = 0x3E000000, LENGTH = 16M
}

__irq_stack_size = 0x2000;
__fiq_stack_size = 0x400;
__abt_stack_size = 0x400;
__und_stack_size = 0x400;
__svc_stack_size = 0x1000;
__sys_stack_size = 0x20000;
__heap_size = 0x40000;

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > ATCM

    .resource_table : ALIGN(256) { KEEP(*(.resource_table)) } > DDR

    .text : { *(.text .text.*) *(.glue_7) *(.glue_7t) } > DDR

    .init : { KEEP(*(.init)) } > DDR
    .fini : { KEEP(*(.fini)) } > DDR

    .rodata : { *(.rodata .rodata.*) } > DDR

    /* The console command table: one record per command, collected from
     * every module; walked from start to stop. */
    lumivant_cmd : ALIGN(8)
    {
        __start_lumivant_cmd = .;
        __lumivant_cmd_start = .;
        KEEP(*(lumivant_cmd))
        __stop_lumivant_cmd = .;
        __lumivant_cmd_end = .;
    } > DDR

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > DDR
    .ARM.exidx : { __exidx_start = .; *(.ARM.exidx* .gnu.linkonce.armexidx.*) __exidx_end = .; } > DDR

    .preinit_array : { PROVIDE_HIDDEN(__preinit_array_start = .); KEEP(*(.preinit_array*)) PROVIDE_HIDDEN(__preinit_array_end = .); } > DDR
    .init_array : { PROVIDE_HIDDEN(__init_array_start = .); KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array*)) PROVIDE_HIDDEN(__init_array_end = .); } > DDR
    .fini_array : { PROVIDE_HIDDEN(__fini_array_start = .); KEEP(*(SORT(.fini_array.*))) KEEP(*(.fini_array*)) PROVIDE_HIDDEN(__fini_array_end = .); } > DDR

    .data : { *(.data .data.*) } > DDR

    .bss (NOLOAD) : ALIGN(8)
    {
        __bss_start__ = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(8);
        __bss_end__ = .;
    } > DDR

    .heap (NOLOAD) : ALIGN(8)
    {
        end = .;
        _end = .;
        . += __heap_size;
        __heap_end = .;
    } > DDR

    .stacks (NOLOAD) : ALIGN(16)
    {
        . += __irq_stack_size; __irq_stack_top = .;
        . += __fiq_stack_size; __fiq_stack_top = .;
        . += __abt_stack_size; __abt_stack_top = .;
        . += __und_stack_size; __und_stack_top = .;
        . += __svc_stack_size; __svc_stack_top = .;
        . += __sys_stack_size; __sys_stack_top = .;
    } > DDR
}
