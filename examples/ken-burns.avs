# Slow movement over still photos (the Ken Burns move): Animate moves a resizer's source
# window across each photo frame by frame, and the window's edges between pixels make the
# move smooth. Make stand-in media first, or put your own photos in media/:
#   examples/make-ken-burns-media.sh
#   build/quadrivista examples/ken-burns.avs -o ken-burns.mp4
global width = 1280
global height = 720

# The photo for `frames` frames, its window of the page's shape moving from (x0, y0), w0
# pixels wide, to (x1, y1), w1 wide (in the photo's pixels). The photo is moved in RGB and
# made YV12 after the move: opened as YV12, a PNG's or a full-colour JPEG's colour would have
# half the detail before a window narrower than twice the video is enlarged.
function KenBurns(string file, int frames, float x0, float y0, float w0, float x1, float y1, \
                  float w1) {
  c = ImageSource(file, end=frames - 1, fps=25)
  h0 = w0 * height / width
  h1 = w1 * height / width
  Animate(c, 0, frames - 1, "Spline36Resize", width, height, x0, y0, w0, h0, \
          width, height, x1, y1, w1, h1).ConvertToYV12(matrix="Rec709")
}

# Into the top left corner of the first photo, out over the whole of the second; the second
# slides in over the first (FFmpeg's xfade=transition=slideleft).
a = KenBurns("media/burns1.jpg", 100, 0.0, 0.0, 2000.0, 700.0, 300.0, 1000.0)
b = KenBurns("media/burns2.png", 100, 500.0, 400.0, 600.0, 0.0, 150.0, 1600.0)
Transition(a, b, 20, "slideleft")
AudioDub(last, WavSource("media/burns-music.wav"))
