# A home album: four photos of mixed sizes and orientations and two phone clips (29.97 fps with
# 44.1 kHz sound, 25 fps stored rotated with mono 48 kHz sound) conformed to one format, placed
# on two album pages joined with a dissolve, one clip popping up, a title, and a music bed
# under it all. Make stand-in media first:
#   examples/make-home-album-media.sh
#   build/quadrivista examples/home-album.avs -o home-album.mp4
#   build/quadrivista examples/home-album.avs --sheet home-album.png --every 25

global width = 640
global height = 360
global fps = 25
global rate = 48000

# Any clip or photo to the album's format: fitted inside width x height (bars around it),
# YV12, fps frames a second, stereo 16-bit sound at the album's rate (silence for a photo),
# `frames` long.
function Conform(clip c, int frames) {
  c = c.IsYV12 ? c : c.ConvertToYV12()
  scale = Min(Float(width) / c.Width, Float(height) / c.Height)
  w = Round(c.Width * scale / 4) * 4
  h = Round(c.Height * scale / 4) * 4
  c = c.Spline36Resize(w, h)
  left = (width - w) / 4 * 2
  top = (height - h) / 4 * 2
  c = c.AddBorders(left, top, width - w - left, height - h - top, color=$101418)
  c = c.FrameRate == fps ? c : c.ChangeFPS(fps)
  silence = BlankClip(length=c.FrameCount, width=width, height=height, pixel_type="YV12", \
                      fps=fps, audio_rate=rate, channels=2, sample_type="16bit")
  c = c.HasAudio ? c : AudioDub(c, silence)
  c = c.AudioRate == rate ? c : c.ResampleAudio(rate)
  c = c.ConvertAudioTo16bit()
  c = c.AudioChannels == 1 ? MergeChannels(c, c) : c
  c.FrameCount >= frames ? c.Trim(0, frames - 1) : c.Loop(-1).Trim(0, frames - 1)
}

function Photo(string file, int frames) {
  Conform(ImageSource(file, fps=fps), frames)
}

page_frames = 125
background = BlankClip(length=page_frames, width=width, height=height, pixel_type="YV12", \
                       fps=fps, color=$283040, audio_rate=rate, channels=2, sample_type="16bit")

# Page one: the four photos, the title over them.
page1 = background
page1 = Album(page1, Photo("media/beach.jpg", page_frames), nphotos=4, position=1)
page1 = Album(page1, Photo("media/tower.jpg", page_frames), nphotos=4, position=2)
page1 = Album(page1, Photo("media/bars.jpg", page_frames), nphotos=4, position=3)
page1 = Album(page1, Photo("media/garden.png", page_frames), nphotos=4, position=4)
page1 = page1.Subtitle("Summer 2026", align=5, size=40, text_color=$FFFFFF, \
                       halo_color=$202020, last_frame=90).FadeIn0(10)

# Page two: both phone clips playing in soft-edged tiles, the first popping up full-frame.
# (A tile that plays along needs a few frames to spare; PopUp wants as many as the page.)
phone1 = Conform(FFmpegSource("media/phone1.mp4"), page_frames + 10)
phone2 = Conform(FFmpegSource("media/phone2.mov"), page_frames + 10)
page2 = MAlbum(background, phone1, nphotos=2, position=1, photoframe=-1, merge=20)
page2 = MAlbum(page2, phone2, nphotos=2, position=2, photoframe=-1, merge=20)
page2 = PopUp(page2, phone1.Trim(0, page_frames - 1), 40, 100, 40, 12)

album = Dissolve(page1, page2, 20).FadeOut(15)

# The music bed, under the clips' own sound.
music = FFmpegSource("media/music.m4a").ResampleAudio(rate).ConvertAudioTo16bit()
MixAudio(album, music, 0.8, 0.35)
