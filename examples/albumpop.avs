# AlbumPop: a page of thumbnails of four clips over the first frame of the base clip; each
# clip in turn grows from its thumbnail to the full frame and plays there with its sound.
#   build/quadrivista examples/albumpop.avs -o albumpop.y4m --audio albumpop.wav
width = 640
height = 360
frames = 200

page = BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=25, \
                 color=$283818, audio_rate=48000, channels=2)
a = TestClip(length=frames, width=width, height=height, seed=31)
b = TestClip(length=frames, width=width, height=height, seed=32)
c = TestClip(length=frames, width=width, height=height, seed=33)
d = TestClip(length=frames, width=width, height=height, seed=34)

# For each clip: the frame it starts to grow on, the last frame it shows, and the frame of it
# that is its thumbnail (where its playback starts).
AlbumPop(page, true, 0, a, b, c, d, \
         10, 50, 0, \
         55, 95, 30, \
         100, 140, 60, \
         145, 190, 90)
