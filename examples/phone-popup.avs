# A trimmed phone clip pops up out of a photo page and plays full-frame with its sound. The
# clip is a -c copy cut (it starts with frames that are decoded but not shown); FFmpegSource
# serves the frames players show, at the page's 25 frames a second by their timestamps. Make
# stand-in media first, or put your own 640x360 clip and photo in media/:
#   examples/make-phone-popup-media.sh
#   build/quadrivista examples/phone-popup.avs -o phone-popup.mp4
clip = FFmpegSource("media/phone-cut.mp4", pixel_type="YV12", fpsnum=25, fpsden=1)
page = ImageSource("media/page.jpg", end=clip.FrameCount - 1, fps=25, pixel_type="YV12")
# The page's sound: silence in the clip's format, so that the clip's own is heard while it plays.
page = AudioDub(page, BlankClip(page, audio_rate=clip.AudioRate, channels=clip.AudioChannels, \
                                sample_type="float"))

# From page frame 10 the clip grows over 12 frames from its first frame, plays full-frame,
# and shrinks back over the 12 frames before page frame 90 (PopUp takes clips of one length).
PopUp(page, clip, 10, 90, 0, 12)
