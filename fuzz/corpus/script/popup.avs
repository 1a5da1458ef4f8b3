# a popped clip
a = TestClip(length=60, width=32, height=32, pixel_type="YUY2", audio_rate=8000, channels=2)
b = BlankClip(a, color=$00FF00)
PopUp(a, b, 10, 40, 2, 8)
return last.AssumeTFF()
