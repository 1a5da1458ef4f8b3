# MAlbum: pasted pictures feathered into the frame. A tile of a four-photo page with a wide
# soft edge, and a free rectangle (the album clip's centre, enlarged) with a narrow one.
#   build/quadrivista examples/malbum.avs -o malbum.y4m
width = 640
height = 360
frames = 150

base = TestClip(length=frames, width=width, height=height, seed=11)
photo = TestClip(length=frames + 10, width=width, height=height, seed=12)
detail = TestClip(length=frames + 10, width=width, height=height, seed=13)

base
MAlbum(photo, nphotos=4, position=1, photoframe=-1, merge=30)
# The middle of the detail clip into the lower right quarter, from frame 25 on.
MAlbum(detail, preset=false, startframe=25, photoframe=-1, \
       inxl=width / 4, inyt=height / 4, inxr=width * 3 / 4 - 1, inyb=height * 3 / 4 - 1, \
       outxl=width / 2, outyt=height / 2, outxr=width - 9, outyb=height - 9, merge=10)
