// ImageSource's photos: what the clip knows when it is made comes from the file's headers; the
// picture is decoded, turned upright and converted to the clip's pixel type on threads of
// their own, a few photos at once, and a frame request waits for its photo.
#pragma once

#include <string>

namespace qv::host::media {

// Called on the thread that works on a photo as the work reaches a stage: "decode" before the
// picture is decoded, "convert" before it becomes the clip's frame. For tests, which may hold
// the work there; null (the default) for none.
using PhotoWorkHook = void (*)(const char* stage, const std::string& path);
void SetPhotoWorkHook(PhotoWorkHook hook);

}  // namespace qv::host::media
