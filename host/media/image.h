// ImageSource's photos: what the clip knows when it is made comes from the file's headers; the
// picture is decoded, turned upright and converted to the clip's pixel type on threads of
// their own, a few photos at once, and a frame request waits for its photo, or works on it
// when no thread has taken it up yet.
#pragma once

#include <string>

namespace qv::host::media {

// How many photos are worked on at once on threads of their own, besides those that frame
// requests work on: a quarter of the cores, at least 2 (and at most the cores).
int PhotoWorkThreads();

// Called on the thread that works on a photo as the work reaches a stage: "decode" before the
// picture is decoded, "convert" before it becomes the clip's frame. For tests, which may hold
// the work there; null (the default) for none.
using PhotoWorkHook = void (*)(const char* stage, const std::string& path);
void SetPhotoWorkHook(PhotoWorkHook hook);

}  // namespace qv::host::media
