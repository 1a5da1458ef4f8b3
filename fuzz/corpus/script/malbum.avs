a = ColorBars(width=64, height=48, pixel_type="RGB24").Trim(0, 39)
b = BlankClip(a, color=$FF0000)
MAlbum(a, b, false, inxl=4, inyt=4, inxr=40, inyb=30, outxl=8, outyt=8, outxr=60, outyb=44, merge=30)
