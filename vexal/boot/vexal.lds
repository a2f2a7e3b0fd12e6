/* Layout of the kernel image's protected-mode part, linked at 0 (the
 * protected-mode start). The image builder puts the payload at
 * kernel_payload and moves everything from _payload_gap_end on behind it by
 * a multiple of 4 KiB. */
ENTRY(head_entry_32)

SECTIONS
{
	. = 0;
	.head : {
		_head = .;
		KEEP(*(.head.text))
		ASSERT(. <= 0x2cc, "the head code must end before the payload");
		. = 0x2cc;
		kernel_payload = .;
	}

	. = 0x1000;
	_payload_gap_end = .;
	.text : {
		KEEP(*(.text.relocated_entry))
		KEEP(*(.text.handover_entries))
		KEEP(*(.text.pe_image_entry))
		KEEP(*(.text.compat_entry_32))
		*(.text .text.*)
	}
	.rodata : {
		KEEP(*(.rodata.image_layout_constants))
		KEEP(*(.rodata.payload_lengths))
		*(.rodata .rodata.*)
		KEEP(*(.rodata.info_record))
	}

	. = ALIGN(0x1000);
	.data : {
		_data = .;
		*(.data .data.*)
		*(.got) *(.got.plt)
		_edata = .;
	}

	. = ALIGN(0x1000);
	image_copy_end = .;
	.bss (NOLOAD) : {
		_bss = .;
		boot_stack_bottom = .;
		. += 0x4000;
		boot_stack_top = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(0x1000);
		_ebss = .;
		page_table_area = .;
		. += 0x20000;
		paging_top_page = .;
		. += 0x1000;
		_end = .;
	}

	/* Dynamic linking records: nothing in them is used; the only thing that
	 * could matter, a dynamic relocation, is refused. */
	.rela.dyn : { *(.rela.dyn) *(.rela.*) }
	.dynamic : { *(.dynamic) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }

	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.gnu.warning*) }
}

ASSERT(SIZEOF(.rela.dyn) == 0, "vexal: dynamic relocations are not allowed (an absolute address in data?)")
