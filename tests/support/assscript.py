"""The plain ASS subtitle script the test scripts give their clips: one "Default" style (Sans,
white with a black outline, bottom centre) and one line from the start, at the play resolution
given.

    ass_script(width, height, text, size=20, end="0:00:04.00") -> str
"""

TEMPLATE = """[Script Info]
ScriptType: v4.00+
PlayResX: %(width)d
PlayResY: %(height)d

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, \
Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, \
Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Sans,%(size)d,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,\
1,2,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.00,%(end)s,Default,,0,0,0,,%(text)s
"""


def ass_script(width, height, text, size=20, end="0:00:04.00"):
    return TEMPLATE % {"width": width, "height": height, "text": text, "size": size,
                       "end": end}
