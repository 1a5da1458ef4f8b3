# Album: a photo-album page of nine clips over a plain background. Tiles 1, 5 and 9 play along
# with the page; the others show one still frame of their clip.
#   build/quadrivista examples/album.avs -o album.y4m
width = 640
height = 360
frames = 150

page = BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=25, \
                 color=$1C2430, audio_rate=48000, channels=2)
# Clips with a few frames to spare, so that a tile can play from its clip's frame 1.
clip1 = TestClip(length=frames + 10, width=width, height=height, seed=1)
clip2 = TestClip(length=frames + 10, width=width, height=height, seed=2)
clip3 = TestClip(length=frames + 10, width=width, height=height, seed=3)
clip4 = TestClip(length=frames + 10, width=width, height=height, seed=4)
clip5 = TestClip(length=frames + 10, width=width, height=height, seed=5)
clip6 = TestClip(length=frames + 10, width=width, height=height, seed=6)
clip7 = TestClip(length=frames + 10, width=width, height=height, seed=7)
clip8 = TestClip(length=frames + 10, width=width, height=height, seed=8)
clip9 = TestClip(length=frames + 10, width=width, height=height, seed=9)

page
Album(clip1, nphotos=9, position=1, photoframe=-1)
Album(clip2, nphotos=9, position=2, photoframe=20)
Album(clip3, nphotos=9, position=3, photoframe=40)
Album(clip4, nphotos=9, position=4, photoframe=60)
Album(clip5, nphotos=9, position=5, photoframe=-1)
Album(clip6, nphotos=9, position=6, photoframe=80)
Album(clip7, nphotos=9, position=7, photoframe=100)
# Tile 8 fills in only after the first two seconds.
Album(clip8, nphotos=9, position=8, startframe=50, photoframe=50)
Album(clip9, nphotos=9, position=9, photoframe=-1, border=8)
