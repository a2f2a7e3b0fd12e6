/* One flat, position-independent blob; handover_main comes first. */
ENTRY(handover_main)
SECTIONS {
  . = 0;
  .text : { *(.text.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  .rela.dyn : { *(.rela.*) }
  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note*) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) }
}
