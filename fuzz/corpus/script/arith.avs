n = (3 + 4) * 2 - -1 / 1
s = "abc" + """q"u"o"te"""
c = BlankClip(length=n, width=16 * 2, height=16, audio_rate=44100, \
  channels=1, sample_type="float")
c.Trim(1, n - 2).AudioDub(c)
