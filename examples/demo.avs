# All four filters in ten seconds of 1280x720: an album page of four clips (one of them
# feathered in with MAlbum), a clip that pops up over it with its sound, and then an AlbumPop
# page of three more clips that pop in turn.
#   build/quadrivista examples/demo.avs -o demo.y4m --audio demo.wav
#   ffmpeg -i demo.y4m -i demo.wav -c:v libx264 -c:a aac demo.mp4
width = 1280
height = 720
frames = 250

background = BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=25, \
                       color=$1C2430, audio_rate=48000, channels=2)

# The album page: four tiles, two playing, one still, one feathered.
background
Album(TestClip(length=frames + 10, width=width, height=height, seed=1), nphotos=4, position=1, \
      photoframe=-1)
Album(TestClip(length=frames + 10, width=width, height=height, seed=2), nphotos=4, position=2, \
      photoframe=45)
Album(TestClip(length=frames + 10, width=width, height=height, seed=3), nphotos=4, position=3, \
      photoframe=-1)
MAlbum(TestClip(length=frames + 10, width=width, height=height, seed=4), nphotos=4, \
       position=4, photoframe=-1, merge=25)
page = last

# Seconds 1.6 to 4: a clip pops up over the page, with its sound.
solo = TestClip(length=frames, width=width, height=height, seed=5)
PopUp(page, solo, 40, 100, 0, 12)
with_solo = last

# Seconds 4.8 to 9.6: an AlbumPop page of three clips, each growing from its thumbnail in
# turn, pops up over everything.
thumbs = BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=25, \
                   color=$30281C, audio_rate=48000, channels=2)
pops = AlbumPop(thumbs, true, 0, \
                TestClip(length=frames, width=width, height=height, seed=6), \
                TestClip(length=frames, width=width, height=height, seed=7), \
                TestClip(length=frames, width=width, height=height, seed=8), \
                135, 165, 0, \
                170, 200, 20, \
                205, 230, 40)
PopUp(with_solo, pops, 120, 240, 120, 12)
