/* Kernel proper linked for virtual 0xffffffff81000000 and physical
 * 0x1000000, one text and one data segment, both 2 MiB aligned. */
ENTRY(startup_64)
ABSOLUTE_VALUE = 0x1122334455667788;
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
SECTIONS
{
	. = 0xffffffff81000000;
	.text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text) } :text
	.init.text : AT(ADDR(.init.text) - 0xffffffff80000000) { *(.init.text) } :text
	.rodata : AT(ADDR(.rodata) - 0xffffffff80000000) { *(.rodata) } :text
	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data) } :data
	.bss : AT(ADDR(.bss) - 0xffffffff80000000) { *(.bss) } :data
	/DISCARD/ : { *(.comment) *(.note*) }
}
