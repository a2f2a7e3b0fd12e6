// Text console input and output, the console control protocol and the
// graphics output protocol.
#pragma once

#include "uefi/tables.h"

inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID =
    EFI_GUID_INIT(0xf42f7782, 0x012e, 0x4c12, 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21);
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);

// ---------------------------------------------------------------------------
// Simple text input

struct EFI_INPUT_KEY {
  // Keys such as the arrows set ScanCode and leave UnicodeChar 0; printable keys do the reverse.
  // Look at both fields before deciding that a key is unknown.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
EFI_CHECK_SIZE(EFI_INPUT_KEY, 4, 4);

#define SCAN_NULL 0x0000
#define SCAN_UP 0x0001
#define SCAN_DOWN 0x0002
#define SCAN_RIGHT 0x0003
#define SCAN_LEFT 0x0004
#define SCAN_ESC 0x0017

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Doesn't wait: without a pending key it returns EFI_NOT_READY.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // Signalled when a key is available. Wait on this event and then call ReadKeyStroke, instead of
  // polling in a tight loop.
  EFI_EVENT WaitForKey;
};
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 16, 8);
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 24, 12);

// ---------------------------------------------------------------------------
// Simple text output

// Foreground colours (attribute bits 0-3); background colours are the
// first eight shifted left by four.
#define EFI_BLACK 0x00
#define EFI_BLUE 0x01
#define EFI_GREEN 0x02
#define EFI_CYAN 0x03
#define EFI_RED 0x04
#define EFI_MAGENTA 0x05
#define EFI_BROWN 0x06
#define EFI_LIGHTGRAY 0x07
// The intensity bit, with the same value as EFI_DARKGRAY because bright black is dark gray.
// EFI_BLUE | EFI_BRIGHT is 0x09, EFI_LIGHTBLUE.
#define EFI_BRIGHT 0x08
#define EFI_DARKGRAY 0x08
#define EFI_LIGHTBLUE 0x09
#define EFI_LIGHTGREEN 0x0A
#define EFI_LIGHTCYAN 0x0B
#define EFI_LIGHTRED 0x0C
#define EFI_LIGHTMAGENTA 0x0D
#define EFI_YELLOW 0x0E
#define EFI_WHITE 0x0F
// The background names are already shifted, so combine them with a foreground by OR. Passing one
// to EFI_TEXT_ATTR would shift it a second time.
#define EFI_BACKGROUND_BLACK 0x00
#define EFI_BACKGROUND_BLUE 0x10
#define EFI_BACKGROUND_GREEN 0x20
#define EFI_BACKGROUND_CYAN 0x30
#define EFI_BACKGROUND_RED 0x40
#define EFI_BACKGROUND_MAGENTA 0x50
#define EFI_BACKGROUND_BROWN 0x60
#define EFI_BACKGROUND_LIGHTGRAY 0x70
// Takes two foreground-style colours: (EFI_WHITE, EFI_BLUE) gives 0x0F | 0x10 = 0x1F. Keep the
// background within 0 to 7, as a larger one spills past bit 6.
#define EFI_TEXT_ATTR(foreground, background) ((foreground) | ((background) << 4))

struct SIMPLE_TEXT_OUTPUT_MODE {
  // The number of modes, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  // Signed here, while QueryMode and SetMode take a UINTN, so passing this value on converts it.
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible, 20, 20);
// CursorVisible ends at byte 21 and the 4-byte alignment rounds the size up to 24.
EFI_CHECK_SIZE(SIMPLE_TEXT_OUTPUT_MODE, 24, 24);

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// The string ends at a zero CHAR16. A line feed just moves down a row, so a new line needs "\r\n".
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
// Same signature as EFI_TEXT_STRING, but it prints nothing and just reports whether the device can
// show the characters.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
// Columns and Rows are outputs. A mode number below MaxMode may still be unsupported, so check the
// status before using them.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                                UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
// Column comes before Row, and both count from 0, so the top left corner is (0, 0).
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  // Owned and updated by the firmware. Callers read it and make changes through the functions
  // above, since writing to it wouldn't move the cursor or change the colours.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute, 40, 20);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen, 48, 24);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor, 64, 32);
// Nine function pointers come first: 9 * 8 = 72 and 9 * 4 = 36.
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 72, 36);
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 80, 40);

// ---------------------------------------------------------------------------
// Console control (switches firmware consoles between text and graphics)

struct EFI_CONSOLE_CONTROL_PROTOCOL;

// The fixed UINT32 base matters because GetMode writes through a pointer to this type, so its size
// must match what the firmware stores.
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText = 0,
  EfiConsoleControlScreenGraphics = 1,
  EfiConsoleControlScreenMaxValue = 2,
};

// Returns its results through the three pointers; the status alone doesn't tell the mode.
typedef EFI_STATUS(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                                                                  EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode,
                                                                  BOOLEAN *GopUgaExists, BOOLEAN *StdInLocked);
typedef EFI_STATUS(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                                                                  EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
typedef EFI_STATUS(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_LOCK_STD_IN)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                                                                     CHAR16 *Password);

struct EFI_CONSOLE_CONTROL_PROTOCOL {
  EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE GetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE SetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_LOCK_STD_IN LockStdIn;
};
EFI_CHECK_SIZE(EFI_CONSOLE_CONTROL_PROTOCOL, 24, 12);

// ---------------------------------------------------------------------------
// Graphics output

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // The layout of a pixel is then given by the masks in PixelInformation, which don't apply to the
  // other formats.
  PixelBitMask = 2,
  // There is no frame buffer to write to in this format, so drawing has to go through Blt.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
  // Each mask marks the bits of one colour in a pixel: a RedMask of 0x00FF0000 means that red is
  // shifted left by 16.
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The row stride in pixels, which can exceed HorizontalResolution. With a stride of 1376 and
  // 4-byte pixels, pixel (10, 2) lies at (2 * 1376 + 10) * 4 = 11048 bytes; using a width of 1366
  // instead would skew the picture.
  UINT32 PixelsPerScanLine;
};
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat, 12, 12);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation, 16, 16);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine, 32, 32);
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, 36, 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // A 64-bit physical address on both targets, valid for the current mode. Read it again after
  // SetMode.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info, 8, 8);
// On 32-bit targets SizeOfInfo ends at 16, so FrameBufferBase follows without a gap; on 64-bit
// ones the wider pointer and UINTN move it to 24.
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo, 16, 12);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase, 24, 16);
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize, 32, 24);
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, 40, 32);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  // Blt buffers use this blue-first order whatever PixelFormat the mode has, because Blt does the
  // conversion. Code that writes to the frame buffer directly has to follow PixelFormat instead.
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, 4, 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  // Fills the rectangle with one colour, taken from the first pixel of BltBuffer.
  EfiBltVideoFill = 0,
  EfiBltVideoToBltBuffer = 1,
  EfiBltBufferToVideo = 2,
  // Copies within the screen, so BltBuffer isn't used.
  EfiBltVideoToVideo = 3,
  EfiGraphicsOutputBltOperationMax = 4,
};

// The firmware allocates the Info record, and the caller frees it with FreePool. This differs from
// Mode->Info, which stays with the protocol.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                    UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
// Switching the mode changes what Mode describes, so cached resolution, stride and frame buffer
// values are stale afterwards.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);
// Coordinates and sizes are in pixels, but Delta is the length of a BltBuffer row in bytes. To
// draw part of a 100-pixel-wide buffer pass 100 * 4 = 400; 0 means that the rows are exactly Width
// pixels long.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                             UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                             UINTN DestinationY, UINTN Width, UINTN Height,
                                                             UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
// Three function pointers precede Mode, which gives 24 and 12.
EFI_CHECK_OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, 24, 12);
EFI_CHECK_SIZE(EFI_GRAPHICS_OUTPUT_PROTOCOL, 32, 16);
