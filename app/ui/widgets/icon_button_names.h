#pragma once

// Buttons that show only an icon glyph carry their meaning in the tooltip; a screen reader would
// read the glyph. Such a button without a name of its own is named by its tooltip, and renamed
// when the tooltip changes (a language switch).

namespace tovrin::app {

/// Watches every button of the application from now on; once is enough.
void nameIconButtonsByTooltip();

}  // namespace tovrin::app
