# A long AlbumPop render at a small size, for checking that memory stays flat over 100000
# frames (see soak/long_render.sh).
width = 160
height = 120
frames = 100000

page = BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=25, \
                 color=$283818, audio_rate=8000, channels=1)
a = TestClip(length=frames, width=width, height=height, seed=31, audio_rate=8000, channels=1)
b = TestClip(length=frames, width=width, height=height, seed=32, audio_rate=8000, channels=1)
c = TestClip(length=frames, width=width, height=height, seed=33, audio_rate=8000, channels=1)
d = TestClip(length=frames, width=width, height=height, seed=34, audio_rate=8000, channels=1)

# Each clip grows from its thumbnail and plays for a stretch, spread over the whole length.
AlbumPop(page, true, 0, a, b, c, d, \
         10, 20000, 0, \
         30000, 50000, 100, \
         60000, 80000, 200, \
         90000, 99990, 300)
