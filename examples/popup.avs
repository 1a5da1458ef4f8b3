# PopUp: a second clip grows out of the centre, plays full-frame with its own sound, and
# shrinks back. Listen to the tone change while it is up.
#   build/quadrivista examples/popup.avs -o popup.y4m --audio popup.wav
width = 640
height = 360
frames = 150

base = TestClip(length=frames, width=width, height=height, seed=21)
inset = TestClip(length=frames, width=width, height=height, seed=22)

# Frames 25 to 125 belong to the inset: 15 frames growing, then full-frame, then 15
# shrinking. Base frame 25 shows inset frame 0.
PopUp(base, inset, 25, 125, 0, 15)
