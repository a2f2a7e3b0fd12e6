/* The test kernel proper: linked for virtual 0xffffffff81000000 and
 * physical 0x1000000, two loads, each 2 MiB aligned. e_entry holds the
 * physical entry address. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kernel_entry_physical)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_PHYSICAL_BASE = 0x1000000;

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = KERNEL_VIRTUAL_BASE;
  __kernel_start = .;
  .text ALIGN(0x200000) : AT(KERNEL_PHYSICAL_BASE) {
    *(.text.head)
    *(.text .text.*)
  } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN(0x200000);
  __data_start = .;
  .data : AT(KERNEL_PHYSICAL_BASE + (__data_start - KERNEL_VIRTUAL_BASE)) {
    *(.data .data.*)
  } :data
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    __bss_end = .;
  } :data
  __kernel_end = .;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}

kernel_entry_physical = kernel_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE;
