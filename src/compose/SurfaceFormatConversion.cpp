#include "compose/SurfaceFormatConversion.h"

#include "compose/NV12ChromaInterleave.h"

#include <climits>
#include <cstddef>

namespace {

// The image size of a layout, or false when it does not fit the primitives' signed sizes.
bool ImageSizeOf(const PlaneLayout& layout, ImgSize* size)
{
    if (layout.width > static_cast<uint32_t>(INT32_MAX) / 4 || layout.height > static_cast<uint32_t>(INT32_MAX))
        return false;
    size->width = static_cast<int32_t>(layout.width);
    size->height = static_cast<int32_t>(layout.height);
    return true;
}

} // namespace

int32_t FillPlaneLayoutWithPitch(PlaneLayout* layout, uint32_t height, uint32_t width, uint32_t pitch)
{
    if (!layout)
        return ImgStsNullPtrErr;
    const uint32_t lumaSize = width * height;
    const uint32_t rowPitch = pitch ? pitch : width;
    layout->width = width;
    layout->height = height;
    layout->pitch = pitch;
    layout->lumaSize = lumaSize;
    layout->constant100 = 100;
    layout->constant0a = 0;
    layout->i420UOffset = lumaSize;
    layout->i420VOffset = lumaSize * 5 / 4;
    // The chroma plane follows the luma rows of the surface: pitch x height (width x height when the
    // pitch is the width).
    layout->nv12ChromaOffset = rowPitch * height;
    layout->chromaPlaneSize = lumaSize / 4;
    layout->constant0b = 0;
    layout->constant32 = 32;
    layout->width2 = width;
    layout->height2 = height;
    layout->constant0c = 0;
    return 0;
}

int32_t FillPlaneLayout(PlaneLayout* layout, uint32_t height, uint32_t width)
{
    return FillPlaneLayoutWithPitch(layout, height, width, width);
}

ImgStatus ConvertBgraToNV12(const uint8_t* source, uint8_t* scratch, uint8_t* destination,
                            const PlaneLayout* layout)
{
    if (!layout || !destination)
        return ImgStsNullPtrErr;
    ImgSize size;
    if (!ImageSizeOf(*layout, &size))
        return ImgStsSizeErr;
    const int32_t width = size.width;
    if (layout->pitch != 0 && (layout->pitch < layout->width || layout->pitch > static_cast<uint32_t>(INT32_MAX)))
        return ImgStsSizeErr; // rows narrower than the image would overrun the surface
    const int32_t rowPitch = layout->pitch ? static_cast<int32_t>(layout->pitch) : width;
    const int32_t chromaWidth = width / 2;

    // Colour conversion into the NV12 luma plane and the planar chroma scratch.
    uint8_t* cb = scratch;
    uint8_t* cr = scratch ? scratch + layout->chromaPlaneSize : nullptr;
    uint8_t* const planes[3] = {destination, cb, cr};
    const int32_t steps[3] = {rowPitch, chromaWidth, chromaWidth};
    const ImgStatus status = ImgBgraToYuv420Bt709(source, width * 4, planes, steps, size);
    if (status < 0)
        return status; // nothing was converted: leave the surface as it was

    // Interleave Cb and Cr into the chroma plane.
    InterleaveNV12Chroma(cb, cr, chromaWidth, destination + layout->nv12ChromaOffset, rowPitch, chromaWidth,
                         size.height / 2);
    return status;
}

ImgStatus ConvertBgraToI420(const uint8_t* source, uint8_t* destination, const PlaneLayout* layout)
{
    if (!layout || !destination)
        return ImgStsNullPtrErr;
    ImgSize size;
    if (!ImageSizeOf(*layout, &size))
        return ImgStsSizeErr;
    const int32_t chromaWidth = size.width / 2;
    uint8_t* const planes[3] = {destination, destination + layout->i420UOffset, destination + layout->i420VOffset};
    const int32_t steps[3] = {size.width, chromaWidth, chromaWidth};
    return ImgBgraToYuv420Bt709(source, size.width * 4, planes, steps, size);
}
