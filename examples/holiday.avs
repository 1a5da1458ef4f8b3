# A whole holiday: 100 photos and 40 phone clips in one album video at 1920x1080 and 30 fps.
# A title over the first photo; eleven pages of nine photo thumbnails, each photo growing out
# of its page in turn; ten pages of four clips, each clip growing out of its page and playing
# with its sound; the pages slide into each other, and a music bed plays under it all.
# Make stand-in media first (a minute or two), or put your own in media/holiday/:
#   examples/make-holiday-media.sh
#   build/quadrivista examples/holiday.avs -o holiday.mp4
#   build/quadrivista examples/holiday.avs --sheet holiday.png --every 150
global width = 1920
global height = 1080
global fps = 30
global rate = 48000
global background = $1C2430

# Any clip or photo to the album's format: fitted inside width x height (bars around it), YV12
# in BT.709 (the matrix of HD video, so that photos and clips keep their colours side by side),
# stereo 16-bit sound at the album's rate (silence for a photo or a clip without sound).
function Conform(clip c) {
  scale = Min(Float(width) / c.Width, Float(height) / c.Height)
  w = Round(c.Width * scale / 4) * 4
  h = Round(c.Height * scale / 4) * 4
  c = c.Spline36Resize(w, h)
  c = c.IsYV12 ? c : c.ConvertToYV12(matrix="Rec709")
  left = (width - w) / 4 * 2
  top = (height - h) / 4 * 2
  c = c.AddBorders(left, top, width - w - left, height - h - top, color=background)
  silence = BlankClip(c, audio_rate=rate, channels=2, sample_type="16bit")
  c = c.HasAudio ? c : AudioDub(c, silence)
  c = c.AudioRate == rate ? c : c.ResampleAudio(rate)
  c = c.ConvertAudioTo16bit()
  c.AudioChannels == 1 ? MergeChannels(c, c) : c
}

# A phone clip at the album's rate: every file is read by its timestamps at fps frames a second
# (a 60 fps clip drops every other frame, a variable-rate clip repeats or drops a few).
function Clip(string file) {
  Conform(FFmpegSource("media/holiday/clips/" + file, fpsnum=fps))
}

# Photo n (media/holiday/photos/photo001.jpg ...) shown for `frames` frames.
function Photo(int n, int frames) {
  file = String(n, "media/holiday/photos/photo%03d.jpg")
  Conform(ImageSource(file, end=frames - 1, fps=fps))
}

# An empty page of `frames` frames.
function Page(int frames) {
  BlankClip(length=frames, width=width, height=height, pixel_type="YV12", fps=fps, \
            color=background, audio_rate=rate, channels=2, sample_type="16bit")
}

# A caption in the middle of a page of thumbnails for its first second.
function Caption(clip page, string caption) {
  page.Subtitle(caption, align=5, size=96, text_color=$FFFFFF, halo_color=$202020, \
                last_frame=29)
}

# A page of the nine photos from `first` on, its caption over it: after a second, each in turn
# grows out of its thumbnail and is shown for `shown` frames, then the page again for 10 frames.
function PhotoPage(int first, string caption) {
  shown = 45
  step = shown + 10
  AlbumPop(Page(30 + 9 * step), false, 0, \
           Photo(first, shown), Photo(first + 1, shown), Photo(first + 2, shown), \
           Photo(first + 3, shown), Photo(first + 4, shown), Photo(first + 5, shown), \
           Photo(first + 6, shown), Photo(first + 7, shown), Photo(first + 8, shown), \
           30, 29 + shown, 30 + step, 29 + step + shown, 30 + 2 * step, 29 + 2 * step + shown, \
           30 + 3 * step, 29 + 3 * step + shown, 30 + 4 * step, 29 + 4 * step + shown, \
           30 + 5 * step, 29 + 5 * step + shown, 30 + 6 * step, 29 + 6 * step + shown, \
           30 + 7 * step, 29 + 7 * step + shown, 30 + 8 * step, 29 + 8 * step + shown) \
    .Caption(caption)
}

# A page of four clips, its caption over it: after a second, each in turn grows out of its
# thumbnail (its first frame) and plays to its end with its sound, then the page again for 15
# frames.
function ClipPage(string caption, string f1, string f2, string f3, string f4) {
  a = Clip(f1)
  b = Clip(f2)
  c = Clip(f3)
  d = Clip(f4)
  e1 = 30
  e2 = e1 + a.FrameCount + 15
  e3 = e2 + b.FrameCount + 15
  e4 = e3 + c.FrameCount + 15
  AlbumPop(Page(e4 + d.FrameCount + 15), false, 0, a, b, c, d, \
           e1, e2 - 16, e2, e3 - 16, e3, e4 - 16, e4, e4 + d.FrameCount - 1).Caption(caption)
}

# Page b sliding in over page a.
function Next(clip a, clip b) {
  Transition(a, b, 15, "slideleft")
}

# The photo pages first to last.
function PhotoPages(int page, int last) {
  here = PhotoPage(2 + 9 * (page - 1), "Photos " + String(page) + " of " + String(last))
  page == last ? here : Next(here, PhotoPages(page + 1, last))
}

title = Photo(1, 120).Subtitle("Summer 2026", align=5, size=120, text_color=$FFFFFF, \
                               halo_color=$202020).FadeIn0(15)
photos = PhotoPages(1, 11)

clips = ClipPage("Day 1", "clip01.mp4", "clip02.mp4", "clip03.mp4", "clip04.mp4")
clips = Next(clips, ClipPage("Day 2", "clip05.mp4", "clip06.mov", "clip07.mp4", "clip08.mp4"))
clips = Next(clips, ClipPage("Day 3", "clip09.mp4", "clip10.mp4", "clip11.mp4", "clip12.mp4"))
clips = Next(clips, ClipPage("Day 4", "clip13.mp4", "clip14.mp4", "clip15.mp4", "clip16.mp4"))
clips = Next(clips, ClipPage("Day 5", "clip17.mov", "clip18.mp4", "clip19.mp4", "clip20.mp4"))
clips = Next(clips, ClipPage("Day 6", "clip21.mp4", "clip22.mp4", "clip23.mp4", "clip24.mp4"))
clips = Next(clips, ClipPage("Day 7", "clip25.mp4", "clip26.mp4", "clip27.mp4", "clip28.mp4"))
clips = Next(clips, ClipPage("Day 8", "clip29.mp4", "clip30.mov", "clip31.mp4", "clip32.mp4"))
clips = Next(clips, ClipPage("Day 9", "clip33.mp4", "clip34.mp4", "clip35.mp4", "clip36.mp4"))
clips = Next(clips, ClipPage("Day 10", "clip37.mp4", "clip38.mp4", "clip39.mp4", "clip40.mp4"))

album = Dissolve(title, photos, clips, 15).FadeOut(30)

# The music bed (four minutes, played twice over the album's length), under the clips' sound.
music = FFmpegSource("media/holiday/music.mp3").ResampleAudio(rate).ConvertAudioTo16bit()
MixAudio(album, music + music, 0.8, 0.35)
