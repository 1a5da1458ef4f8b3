base = BlankClip(length=100, width=80, height=64, pixel_type="RGB32", audio_rate=0)
x = TestClip(length=100, width=80, height=64, pixel_type="RGB32", seed=3)
y = TestClip(length=100, width=80, height=64, pixel_type="RGB32", seed=4)
AlbumPop(base, true, 0, x, y, 5, 30, 0, 40, 70, 10)
