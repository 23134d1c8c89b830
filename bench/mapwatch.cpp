// Starts a program and watches the X server for its first top-level window,
// so that start-up is timed from outside the program, from just before
// fork():
//
//   map          the MapNotify the server sends for the window whose
//                _NET_WM_PID is the child's;
//   first frame  the first DamageNotify on that window: the first pixels the
//                program drew that reached the server. Mapping alone shows
//                nothing (Qt creates its windows without a background), so
//                this is when a person first sees the window's contents.
//
// Then, after a settling pause, it reads the child's peak and current
// resident memory from /proc.
//
//   orvanto_mapwatch [--hold] SETTLE_MS PROGRAM [ARGUMENTS...]
//
// One line goes to standard output:
//   pid=P window=W startup_us=T cpu_us=C frame_us=F frame_cpu_us=G hwm_kb=H
//   rss_kb=R width=X height=Y
// where C and G are the CPU time the child had used at the map and at the
// first frame; F is -1 when no frame came within ten seconds of the map.
// SETTLE_MS counts from the first frame (from the map when there was none).
// Without --hold the child is then ended. With --hold it keeps running until
// standard input reaches its end (the caller closes the pipe), and is ended
// then, or until the caller writes "close": the window is then asked to
// close as a window manager asks, and the line "closed_us=T" says how long
// the program took to end. Either way the child never outlives this watcher:
// it is killed when the watcher dies. The child's own standard output goes to standard error.
//
// The damage of a window is only reported from the moment it is watched, so
// every window created on the display is watched from its CreateNotify on,
// long before it can be mapped and painted; which of them is the program's
// is only known once one is mapped.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

long long nowUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

long windowPid(Display *display, Window window)
{
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success
        && data && format == 32 && count == 1)
        pid = long(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

long statusField(pid_t pid, const char *name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    std::fclose(file);
    return value;
}

// CPU time the child's threads have used so far, in microseconds.
long long cpuUs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    if (DIR *dir = opendir(tasks.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            FILE *file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
            if (!file)
                continue;
            long long ns = 0;
            if (std::fscanf(file, "%lld", &ns) == 1)
                total += ns / 1000;
            std::fclose(file);
        }
        closedir(dir);
    }
    return total;
}

void endChild(pid_t child)
{
    kill(child, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Windows vanish under us (Qt's short-lived helper windows, a program that
// ends): a request about one that is gone is no reason to stop watching.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: orvanto_mapwatch [--hold] SETTLE_MS PROGRAM [ARGUMENTS...]\n");
    return 2;
}

// "close" on standard input: the window is asked to close as a window
// manager asks (WM_DELETE_WINDOW), and the time until the program has ended
// is printed as closed_us (-1 when it had not ended within 30 s).
int closeAndWait(pid_t child, Window window)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    const long long asked = nowUs();
    XSendEvent(display, window, False, NoEventMask, &message);
    XFlush(display);
    long long closed = -1;
    while (nowUs() - asked < 30000000LL) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            closed = nowUs() - asked;
            break;
        }
        usleep(1000);
    }
    XCloseDisplay(display);
    std::printf("closed_us=%lld\n", closed);
    std::fflush(stdout);
    if (closed < 0)
        endChild(child);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    int first = 1;
    bool hold = false;
    if (first < argc && std::strcmp(argv[first], "--hold") == 0) {
        hold = true;
        ++first;
    }
    if (argc - first < 2)
        return usage();
    const int settleMs = std::atoi(argv[first]);
    char **program = argv + first + 1;

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "mapwatch: cannot open display\n");
        return 2;
    }
    int damageEvent = 0, damageError = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "mapwatch: the X server has no DAMAGE extension\n");
        return 2;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False); // the selection is in force before the child starts

    const pid_t parent = getpid();
    const long long start = nowUs();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("mapwatch: fork");
        return 2;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        dup2(2, 1);
        close(ConnectionNumber(display));
        execvp(program[0], program);
        std::perror("mapwatch: exec");
        _exit(127);
    }

    std::map<Window, Damage> watched;
    Window found = 0;
    long long mapped = 0, cpu = 0;
    long long framed = -1, frameCpu = -1;
    long long deadline = start + 30000000LL;
    while (!found || framed < 0) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                const Window window = event.xcreatewindow.window;
                if (!watched.count(window)) {
                    watched[window] = XDamageCreate(display, window, XDamageReportNonEmpty);
                    XFlush(display);
                }
            } else if (event.type == MapNotify && !found && !event.xmap.override_redirect
                       && windowPid(display, event.xmap.window) == child) {
                mapped = nowUs();
                cpu = cpuUs(child);
                found = event.xmap.window;
                deadline = mapped + 10000000LL; // for the first frame
            } else if (event.type == damageEvent + XDamageNotify && found && framed < 0) {
                const auto *damage = reinterpret_cast<const XDamageNotifyEvent *>(&event);
                if (damage->drawable == found) {
                    framed = nowUs();
                    frameCpu = cpuUs(child);
                }
            }
        }
        if (found && framed >= 0)
            break;
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "mapwatch: %s ended before it showed a window\n", program[0]);
            return 2;
        }
        if (nowUs() > deadline) {
            if (found) {
                std::fprintf(stderr, "mapwatch: no frame from %s within 10 s of its map\n",
                             program[0]);
                break;
            }
            std::fprintf(stderr, "mapwatch: no window from %s within 30 s\n", program[0]);
            endChild(child);
            return 2;
        }
        pollfd x{ConnectionNumber(display), POLLIN, 0};
        poll(&x, 1, 50);
    }
    for (const auto &[window, damage] : watched)
        XDamageDestroy(display, damage);
    XSync(display, False);

    XWindowAttributes attributes{};
    XGetWindowAttributes(display, found, &attributes);
    usleep(useconds_t(settleMs) * 1000);
    const long hwm = statusField(child, "VmHWM");
    const long rss = statusField(child, "VmRSS");
    std::printf("pid=%d window=%lu startup_us=%lld cpu_us=%lld frame_us=%lld frame_cpu_us=%lld "
                "hwm_kb=%ld rss_kb=%ld width=%d height=%d\n",
                int(child), found, mapped - start, cpu, framed < 0 ? -1 : framed - start,
                frameCpu, hwm, rss, attributes.width, attributes.height);
    std::fflush(stdout);
    XCloseDisplay(display);

    if (hold) {
        // Until the caller closes our input, or the child ends by itself.
        for (;;) {
            pollfd in{0, POLLIN, 0};
            if (poll(&in, 1, 200) > 0) {
                char buffer[256];
                const ssize_t got = read(0, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                if (std::string(buffer, size_t(got)).find("close") != std::string::npos)
                    return closeAndWait(child, found);
            }
            if (waitpid(child, nullptr, WNOHANG) == child)
                return 0;
        }
    }
    endChild(child);
    return 0;
}
