#pragma once
// Display topology and modes: finds the Kavu (wireless) display among the current display paths,
// reads the mode of the display source that feeds it, decides whether that mode is one the
// stream accepts, steps the source through the accepted resolutions, switches the desktop to
// clone topology, and writes a few diagnostics.
//
// Plain functions over process-wide values (KavuDisplayId, KavuCompatibleModes, the Initdone
// lock handle) on top of GetDisplayConfigBufferSizes, QueryDisplayConfig,
// DisplayConfigGetDeviceInfo, SetDisplayConfig and EnumDisplaySettingsW, all reached through the
// installed DisplayConfigApi table (DisplayConfigApi.h). The control queries and
// settings call them on the agent's threads, the output pin while it prepares to stream. No
// function takes a lock; the process-wide values are plain words (see their headers).
//
// The "current mode" is the mode of the display source feeding the Kavu display, read through
// that source's GDI device name; when no path of the Kavu display is found the name is empty and
// Windows answers for its default display.
//
// Failure: plain integers. The display-configuration functions answer 0, their own small
// negative codes (-1 name buffer, -2 buffer sizes, -3 query, -4 path array or target name, -5 mode
// array, -7 Kavu display not in the topology, -8 and -9 copies) or the Windows error of
// SetDisplayConfig. A failed read of the current mode yields (0, 0, 0), which is never
// compatible. Every failure is logged with the tag "VIZoded".

#include "display/DisplayTypes.h"

#include <cstdint>

// Operations of CCD_DisplayConfig_Menu.
enum : int32_t {
    kDisplayMenuRead = 0,
    kDisplayMenuSet = 1,
};

// Length of a GDI device name buffer, in wide characters.
constexpr int kDisplayNameChars = 32;

// Reads the current display database into `details` (with its topology id) and copies the GDI
// device name of the Kavu display's source into `name` (left as it is when there is none or the
// request fails). 0, or -2, -3, -4, -5.
int32_t IsKavuSourceZero(DisplayDetails* details, wchar_t name[kDisplayNameChars]);

// Gives the Kavu display's source the size width x height (SetDisplayConfig with the supplied,
// adjusted configuration), then applies `topologyFlags` (plus SDC_APPLY) when given. 0, -2, -3,
// -4, -5, -7, -8, -9, or the error of SetDisplayConfig.
int32_t SetDisplayDetails(uint32_t width, uint32_t height, const uint32_t* topologyFlags);

// Switches the desktop to clone topology; failure is logged only.
void SetNotifyClone();

// Operation 0 reads the current mode (and the orientation when `orientation` is not null);
// operation 1 sets the mode's width and height (SetDisplayDetails). Returns -1 when the name
// buffer cannot be allocated (nothing changed), the read's IsKavuSourceZero result or 0, the
// result of SetDisplayDetails, or 10 for any other operation.
int32_t CCD_DisplayConfig_Menu(DisplayMode* mode, int32_t* orientation, const uint32_t* topologyFlags,
                               int32_t operation);

DisplayMode GetCurrentMode();
// 0 none, 1 90 degrees, 2 180 degrees, 3 270 degrees; 0 when the query cannot run.
int32_t GetCurrentRotation();

// 1 when the mode (its width and height swapped on a screen turned by 90 or 270 degrees) is in
// KavuCompatibleModes, else 0.
int IsModeKavuCompatible(uint32_t width, uint32_t height, uint32_t bitsPerPixel);
int IsCurrentModeKavuCompatible();

// The resolution of table slot `index` at the current rotation. Returns index + 1, -1 for a null
// out-pointer, -2 for an index outside 0..7.
int getNextResolution(int index, uint32_t* width, uint32_t* height, uint32_t* bitsPerPixel);

int32_t SetDisplayResolution(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

// Tries the compatible resolutions in table order until one is set and reads back; 1 when one
// stuck, else 0.
int SwitchToKavuCompatibleMode();
// 1 when the current mode is the first compatible resolution (at the current rotation).
int IsCurrentModeFirstCompatible();
// Waits 2 s, then 1 when a path of the Kavu display is in the current topology.
int IsKavuInTheMix();

// Reads the current mode, orientation and rotation and compares them with the stalled-reference
// mode; keeps no result.
void RefreshModeStalled();

// Logs the current mode with the screen's vertical refresh.
void dumpCurrentMode();

// Create and close the (unused) Initdone mutex.
void InitLocks();
void UninitLocks();
