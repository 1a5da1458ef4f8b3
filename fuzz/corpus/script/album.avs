base = BlankClip(length=40, width=64, height=48, pixel_type="YV12", color=$204060)
pic = TestClip(length=40, width=64, height=48, pixel_type="YV12")
Album(base, pic, nphotos=4, position=2, startframe=2, endframe=30, border=1)
