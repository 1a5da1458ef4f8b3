x = $FFFFFFFF
y = -2147483648
BlankClip(length=x * 0 + 10, width=8, height=8, pixel_type="I420", fps=29.97)
