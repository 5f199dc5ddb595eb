; Master boot record template of the restored flash disk.
;
; The BIOS loads this sector to 0000:7C00 and jumps to it with the boot drive in
; DL. The code moves itself to 0000:0600 to make room, picks the active entry of
; the partition table, reads that partition's first sector to 0000:7C00 and hands
; over to it with DL = boot drive and DS:SI = the partition entry, as partition
; boot sectors expect. Any fault ends with a text on the screen and a halt.
;
; Assemble with: nasm -f bin -o mbr.bin mbr.asm (exactly 512 bytes).

LOAD_BASE       equ     0x7C00          ; where the BIOS put us, and where the
                                        ; partition boot sector goes
RELOC_BASE      equ     0x0600
TABLE_OFFSET    equ     0x1BE
ENTRY_SIZE      equ     16
ENTRY_COUNT     equ     4
READ_ATTEMPTS   equ     5

        bits    16
        cpu     8086                    ; also runs on the plainest BIOS
        org     RELOC_BASE

; Partition entry fields.
PE_FLAG         equ     0
PE_START_HEAD   equ     1
PE_START_SECCYL equ     2
PE_START_LBA    equ     8

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD_BASE           ; stack grows down below the loaded sector
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOAD_BASE
        mov     di, RELOC_BASE
        mov     cx, 256
        rep     movsw
        jmp     0:relocated             ; continue in the copy; CS = 0

relocated:
        mov     [boot_drive], dl

        ; Exactly one entry must be active (0x80); every other flag must be 0.
        mov     si, partition_table
        mov     cx, ENTRY_COUNT
        xor     bp, bp
.scan:
        mov     al, [si + PE_FLAG]
        cmp     al, 0x80
        je      .active
        test    al, al
        jnz     invalid_table
        jmp     .next
.active:
        test    bp, bp
        jnz     invalid_table           ; a second active entry
        mov     bp, si
.next:
        add     si, ENTRY_SIZE
        loop    .scan
        test    bp, bp
        jz      invalid_table

        ; This sector's own signature still sits at 7DFE; clear it so that a read
        ; which reports success without transferring is not taken for a boot sector.
        mov     word [LOAD_BASE + 0x1FE], 0
        mov     byte [attempts], READ_ATTEMPTS
read_sector:
        ; Prefer the LBA read of the INT 13h extensions; the entry's start sector
        ; is valid on any disk size, its CHS start only within the first 8 GB.
        mov     ah, 0x41
        mov     bx, 0x55AA
        mov     dl, [boot_drive]
        int     0x13
        jc      .chs
        cmp     bx, 0xAA55
        jne     .chs
        test    cl, 1                   ; packet-based access (AH=42h) supported
        jz      .chs

        mov     ax, [bp + PE_START_LBA]
        mov     [dap_lba], ax
        mov     ax, [bp + PE_START_LBA + 2]
        mov     [dap_lba + 2], ax
        mov     si, dap
        mov     ah, 0x42
        mov     dl, [boot_drive]
        int     0x13
        jnc     loaded
        jmp     .failed

.chs:
        mov     dh, [bp + PE_START_HEAD]
        mov     cx, [bp + PE_START_SECCYL]  ; CL = sector | cylinder bits 8-9, CH = cylinder
        mov     bx, LOAD_BASE
        mov     ax, 0x0201              ; read one sector
        mov     dl, [boot_drive]
        int     0x13
        jnc     loaded

.failed:
        xor     ah, ah                  ; reset the drive before the next attempt
        mov     dl, [boot_drive]
        int     0x13
        dec     byte [attempts]
        jnz     read_sector
        mov     si, msg_load_error
        jmp     fail

loaded:
        cmp     word [LOAD_BASE + 0x1FE], 0xAA55
        jne     missing_os
        mov     si, bp
        mov     dl, [boot_drive]
        jmp     0:LOAD_BASE

invalid_table:
        mov     si, msg_invalid_table
        jmp     fail
missing_os:
        mov     si, msg_missing_os

; Prints the zero-terminated text at DS:SI through the video BIOS and stops.
fail:
        lodsb
        test    al, al
        jz      .halt
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     fail
.halt:
        sti                             ; leave the keyboard alive for a restart
        hlt
        jmp     .halt

; Disk address packet of the extended read: one sector to 0000:7C00.
dap:
        db      0x10, 0
        dw      1
        dw      LOAD_BASE, 0
dap_lba:
        dd      0, 0

boot_drive:     db      0
attempts:       db      0

msg_invalid_table:  db  "Invalid partition table", 0
msg_load_error:     db  "Error loading operating system", 0
msg_missing_os:     db  "Missing operating system", 0

        ; Stops the build when the code reaches into the partition table.
        times   TABLE_OFFSET - ($ - $$) db 0

partition_table:
        ; Entry 1: active, FAT16 with LBA addressing, from head 1 sector 1 of
        ; cylinder 0 (LBA 32 on 4 heads x 32 sectors) to cylinder 976 head 3
        ; sector 32, 125,024 sectors.
        db      0x80                    ; boot flag
        db      1, 0x01, 0x00           ; start head, sector byte, cylinder byte
        db      0x0E                    ; type
        db      3, 0xE0, 0xD0           ; end head, sector byte, cylinder byte
        dd      32                      ; start sector
        dd      0x1E860                 ; length in sectors
        times   3 * ENTRY_SIZE db 0     ; entries 2 to 4

        db      0x55, 0xAA
