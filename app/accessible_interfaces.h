#pragma once

namespace vandrel::app {

// Tells assistive tools (the accessibility bus) what the application's own
// widgets are, where the toolkit cannot know it:
// - the region table is the list "Regions" of its rows; each row is a list
//   item named by what it shows, selected when it is the chosen region,
//   and pressed by its action as by a click;
// - a popup menu that belongs to no window (the tray icon's menu, where
//   the application draws it itself) is a child of the application while
//   it shows, beside the windows; the toolkit leaves popups out;
// - where the keyboard is, told again once assistive tools are listening,
//   since a window may take it before the application has reached them.
// Once, before the first question reaches the application (in main,
// before the QApplication exists). Any further call does nothing.
void installAccessibleInterfaces();

}  // namespace vandrel::app
