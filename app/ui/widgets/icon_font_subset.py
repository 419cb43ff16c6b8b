#!/usr/bin/python3
"""Lays the icon font cut down to the glyphs the screens name.

usage: icon_font_subset.py FONT OUT SOURCE...

The code points are the Private Use Area constants (0xE000..0xF8FF, in hex or decimal) written
in the sources, so
an icon added anywhere in them is kept without a list to update. The whole font is a megabyte
the program would otherwise map; the cut one is a few dozen kilobytes. Fails when a code point
the sources name is not in the font, or did not make it into the cut.
"""

import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

CODE_POINT = re.compile(r"\b(0x[eEfF][0-9a-fA-F]{3}|5[7-9][0-9]{3}|6[0-3][0-9]{3})\b")


def named_code_points(sources):
    found = set()
    for path in sources:
        with open(path, encoding="utf-8") as f:
            for literal in CODE_POINT.findall(f.read()):
                value = int(literal, 0)
                if 0xE000 <= value <= 0xF8FF:
                    found.add(value)
    return found


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    font_path, out_path, sources = argv[1], argv[2], argv[3:]
    wanted = named_code_points(sources)
    whole = TTFont(font_path, recalcBBoxes=False)
    cmap = whole.getBestCmap()
    missing = sorted(c for c in wanted if c not in cmap)
    if missing:
        sys.exit("icon code points not in %s: %s" % (font_path, ", ".join("U+%04X" % c for c in missing)))
    # The font's few plain characters stay as they are; its ligatures (names typed as text) go,
    # since every screen writes the code point. Its GSUB table cannot be read anyway.
    kept = wanted | {c for c in cmap if c < 0xE000}
    options = subset.Options()
    options.layout_features = []
    options.drop_tables += ["GSUB"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = True
    # The font-wide boxes and flags stay the whole font's: FreeType and Qt size and place every
    # glyph from them.
    kept_head = {k: getattr(whole["head"], k) for k in ("flags", "xMin", "yMin", "xMax", "yMax")}
    kept_hhea = {k: getattr(whole["hhea"], k) for k in ("minLeftSideBearing", "minRightSideBearing", "xMaxExtent")}
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(kept))
    subsetter.subset(whole)
    for k, v in kept_head.items():
        setattr(whole["head"], k, v)
    for k, v in kept_hhea.items():
        setattr(whole["hhea"], k, v)
    subset.save_font(whole, out_path, options)
    laid = TTFont(out_path).getBestCmap()
    lost = sorted(c for c in wanted if laid.get(c) != cmap[c])
    if lost:
        sys.exit("icon code points lost from %s: %s" % (out_path, ", ".join("U+%04X" % c for c in lost)))


if __name__ == "__main__":
    main(sys.argv)
