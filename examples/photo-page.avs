# An album page of four photos of different sizes, one taken with the camera turned
# (ImageSource turns it upright by its EXIF orientation). Make stand-in photos first, or put
# your own in media/ (JPEG, PNG, BMP, TIFF or WebP, of any size):
#   examples/make-photo-page-media.sh
#   build/quadrivista examples/photo-page.avs -o photo-page.mp4
global width = 640
global height = 360
frames = 100

# A photo as a clip of `frames` frames the size of the page: fitted inside it, bars around.
function Photo(string file, int frames) {
  c = ImageSource(file, end=frames - 1, fps=25)
  scale = Min(Float(width) / c.Width, Float(height) / c.Height)
  w = Round(c.Width * scale / 4) * 4
  h = Round(c.Height * scale / 4) * 4
  left = (width - w) / 4 * 2
  top = (height - h) / 4 * 2
  c.Spline36Resize(w, h).ConvertToYV12() \
     .AddBorders(left, top, width - w - left, height - h - top, color=$101418)
}

BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=25, color=$283040, \
          audio_rate=48000, channels=2)
Album(Photo("media/photo1.jpg", frames), nphotos=4, position=1)
Album(Photo("media/photo2.jpg", frames), nphotos=4, position=2)
Album(Photo("media/photo3.png", frames), nphotos=4, position=3)
# The turned photo joins the page after a second.
Album(Photo("media/photo4.jpg", frames), nphotos=4, position=4, startframe=25)
