// The page drawn as a picture from its own state: the dialog's controls as
// the window manager keeps them (texts, positions, visibility, enabled and
// check states), the drawn values of the axes, hat and buttons, the link
// texts and the badge, at the page's size, into a PNG file.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/dialog_api.h"

struct DrawnBox {
    int id;  // a control's ID, or 0 for a drawn element
    std::string what;
    RECT rect;
};

// Draws the open page into `pngPath`; the boxes drawn (controls and
// elements) go to `drawn` when given. False with `error` set when there is
// no page or the file cannot be written.
bool DrawPagePicture(const std::string& pngPath, std::vector<DrawnBox>* drawn, std::string& error);
