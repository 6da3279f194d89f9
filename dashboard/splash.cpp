#include "dashboard/splash.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/constants.hpp"
#include "base/platform.hpp"

namespace dash::splash {
namespace fs = std::filesystem;
namespace C = constants;
namespace {

std::unique_ptr<Fl_PNG_Image> load_image(const std::string& name, const fs::path& fallback) {
    for (const fs::path& dir : {fs::path("assets"), fallback}) {
        const fs::path p = dir / name;
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        auto img = std::make_unique<Fl_PNG_Image>(p.c_str());
        if (img->fail() == 0) return img;
    }
    return nullptr;
}

// The link label: blue underlined text that opens the dashboard and iconifies the window.
class LinkBox : public Fl_Box {
public:
    LinkBox(int x, int y, int w, int h, const char* text) : Fl_Box(x, y, w, h, text) {
        labelcolor(FL_BLUE);
        labelfont(FL_HELVETICA);
        labelsize(16);
        align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    }
    int handle(int event) override {
        switch (event) {
            case FL_ENTER: window()->cursor(FL_CURSOR_HAND); return 1;
            case FL_LEAVE: window()->cursor(FL_CURSOR_DEFAULT); return 1;
            case FL_PUSH:
                if (Fl::event_button() == FL_LEFT_MOUSE) {
                    platform::open_with_default(label());
                    window()->iconize();
                }
                return 1;
            default: return Fl_Box::handle(event);
        }
    }
    void draw() override {
        Fl_Box::draw();
        fl_color(FL_BLUE);
        int tw = 0, th = 0;
        fl_font(labelfont(), labelsize());
        fl_measure(label(), tw, th);
        fl_line(x(), y() + h() / 2 + th / 2 - 2, x() + tw, y() + h() / 2 + th / 2 - 2);
    }
};

struct Watch {
    Fl_Window* win;
    const std::atomic<bool>* quit;
};

void watch_quit(void* p) {
    auto* w = static_cast<Watch*>(p);
    if (w->quit->load()) w->win->hide();
    else Fl::repeat_timeout(0.2, watch_quit, p);
}

}  // namespace

bool show(const fs::path& fallback_assets, int port, const std::atomic<bool>* quit) {
    // The toolkit ends the process when it cannot open its display, so the display is opened
    // here and that connection handed to it: a second one could meet an X server resetting
    // because the first, its last client, had just closed. The toolkit speaks X only: a Wayland
    // session without an X server beside it has no display for it either.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    fl_open_display(d);
    if (!fl_display) return false;
    const bool wide = C::BUILD_ID == "Halvorn";
    const int width = wide ? 1050 : 900, height = 450;
    const int x = Fl::w() / 2 - width / 2, y = Fl::h() / 2 - 450 / 2;
    static const std::string title(C::APPLICATION_LABEL);
    static const std::string intro(C::SPLASH_INTRO_TEXT);
    static const std::string link = "http://localhost:" + std::to_string(port);

    Fl_Window win(x, y, width, height, title.c_str());
    win.color(FL_WHITE);
    // The toolkit reads no .ico files: the window icon comes from the PNG form of the logo.
    auto icon = load_image("logo.png", fallback_assets);
    if (icon) win.icon(icon.get());
    auto banner = load_image("banner.png", fallback_assets);
    auto picture = load_image("splash.png", fallback_assets);
    Fl_Box banner_box(0, 0, 450, 118);
    banner_box.align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    if (banner) banner_box.image(banner.get());
    Fl_Box text_box(10, 148, 400, 160, intro.c_str());
    text_box.labelfont(FL_HELVETICA);
    text_box.labelsize(16);
    text_box.labelcolor(fl_rgb_color(0x55, 0x55, 0x55));
    text_box.align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    LinkBox link_box(175, 328, 260, 24, link.c_str());
    Fl_Box picture_box(460, 50, width - 470, height - 60);
    picture_box.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    if (picture) picture_box.image(picture.get());
    win.end();
    win.show();
    // A quit request from outside (SIGTERM, Ctrl+C) closes the window like the user would.
    Watch watch{&win, quit};
    if (quit) Fl::add_timeout(0.2, watch_quit, &watch);
    Fl::run();
    return true;
}

}  // namespace dash::splash
