// Asks the windows of a process to close, as a window manager does when the user clicks a
// window's close button: a WM_DELETE_WINDOW message to every mapped top-level window of the
// process that takes one. For the window tests, which run on an X server with or without a
// window manager (which puts each top-level window into a frame window of its own).
//
// Usage: kestrix_closewindow <pid> [dialogs|windows]. With "dialogs" only the windows that
// are transient for another (message boxes), with "windows" only the others; without, all.
// Exit code 0 when a window was asked, 1 when the process has none, 2 when the display cannot
// be opened.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The process id that the window's _NET_WM_PID names; 0 when it has none.
unsigned long windowPid(Display *display, Window window, Atom pidAtom)
{
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char *data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data)
            == Success
        && data && count == 1 && format == 32) {
        pid = *reinterpret_cast<unsigned long *>(data);
    }
    if (data)
        XFree(data);
    return pid;
}

bool takesDeleteWindow(Display *display, Window window, Atom deleteWindow)
{
    Atom *protocols = nullptr;
    int count = 0;
    bool takes = false;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        for (int i = 0; i < count; ++i)
            takes = takes || protocols[i] == deleteWindow;
        XFree(protocols);
    }
    return takes;
}

// Which of the process's windows are asked to close.
enum class Which { All, DialogsOnly, WindowsOnly };

// Asks every mapped window of the process below `parent` that takes WM_DELETE_WINDOW (and
// that `which` selects: message boxes are transient for another window) to close; a window
// of the process is not searched further. Answers how many were asked.
int askBelow(Display *display, Window parent, unsigned long pid, Atom pidAtom,
             Atom protocolsAtom, Atom deleteWindow, Which which)
{
    Window root;
    Window parentOfParent;
    Window *children = nullptr;
    unsigned int count = 0;
    int asked = 0;
    if (!XQueryTree(display, parent, &root, &parentOfParent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count; ++i) {
        const Window window = children[i];
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes)
            || attributes.map_state != IsViewable)
            continue;
        if (windowPid(display, window, pidAtom) != pid) {
            // A window manager's frame holds the program's window.
            asked += askBelow(display, window, pid, pidAtom, protocolsAtom, deleteWindow, which);
            continue;
        }
        if (!takesDeleteWindow(display, window, deleteWindow))
            continue;
        Window transientFor = None;
        const bool dialog = XGetTransientForHint(display, window, &transientFor) != 0;
        if ((which == Which::DialogsOnly && !dialog) || (which == Which::WindowsOnly && dialog))
            continue;
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocolsAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        ++asked;
    }
    if (children)
        XFree(children);
    return asked;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s pid [dialogs|windows]\n", argv[0]);
        return 2;
    }
    Which which = Which::All;
    if (argc == 3 && std::strcmp(argv[2], "dialogs") == 0)
        which = Which::DialogsOnly;
    else if (argc == 3 && std::strcmp(argv[2], "windows") == 0)
        which = Which::WindowsOnly;
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);

    const int asked = askBelow(display, DefaultRootWindow(display), pid, pidAtom,
                               protocolsAtom, deleteWindow, which);
    XSync(display, False);
    XCloseDisplay(display);
    return asked > 0 ? 0 : 1;
}
