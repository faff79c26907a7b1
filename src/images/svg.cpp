#include "images/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/utf8.h"
#include "images/encode.h"
#include "images/files.h"
#include "images/budget.h"
#include "images/image.h"
#include "images/jobs.h"
#include "os/helper_process.h"
#include "os/process.h"

namespace corvexa::images {

void to_json(nlohmann::ordered_json& out, const RasterizedImage& image) {
    out = nlohmann::ordered_json{{"path", common::utf8_lossy(image.path)},
                                 {"width", image.width},
                                 {"height", image.height},
                                 {"bytes", image.bytes}};
}

namespace {

void drop_text(xmlNodePtr node) {
    for (xmlNodePtr child = node->children; child;) {
        xmlNodePtr next = child->next;
        if (child->type == XML_ELEMENT_NODE) {
            const auto* name = reinterpret_cast<const char*>(child->name);
            if (std::strcmp(name, "text") == 0 || std::strcmp(name, "tspan") == 0 || std::strcmp(name, "textPath") == 0) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            } else {
                drop_text(child);
            }
        }
        child = next;
    }
}

// How far `<use>` references may nest, and how many elements they may stand for in all. Real
// files nest a few levels; a file of a kilobyte that nests ten uses of ten uses ... stands for
// billions of elements and kept the renderer busy for most of a minute.
constexpr int kMaxUseDepth = 12;
constexpr std::uint64_t kMaxUseInstances = 100000;
// Cairo surfaces stop at 32767 pixels a side: tall images are drawn in bands of this many rows.
constexpr std::uint32_t kBand = 4096;
// What the renderer may take beside its surface and the image (filter surfaces and
// stacks of its threads).
constexpr std::uint64_t kRendererScratch = 128ull * 1024 * 1024;

// What the helper takes to read a drawing of `bytes` of markup, counted against the image budget as
// a render is and held by the helper while it draws. Measured in the helper on drawings of 3 MB
// (helper memory, mapped and resident alike, per byte of markup):
//                            libxml2's tree and its dump   the renderer's document
//   empty groups "<g/>"              34                          313
//   the same with line breaks        54                          286
//   "<g a="1"/>"                     39                          140
//   a rect with five attributes      28                           45
//   long path data                    8                           22
// The renderer's document is about 1250 bytes an element and some 40 a byte of attributes, and it
// loads at most a million elements (it refuses more, having loaded them). The two trees are never
// held at once. Beside either: the request, the markup kept to tell the next request's apart and
// the markup without its text.
constexpr std::uint64_t kParseBase = 16ull * 1024 * 1024;
constexpr std::uint64_t kParseCopies = 4;                 // per byte, beside either tree
constexpr std::uint64_t kTreePerByte = 64;                // libxml2's tree and its dump
constexpr std::uint64_t kElementBytes = 1300;             // the renderer's, an element
constexpr std::uint64_t kRendererPerByte = 48;            // the renderer's, per byte beside its elements
constexpr std::uint64_t kRendererElements = 1'000'000;    // the most it loads
constexpr std::uint64_t kSmallestElement = 4;             // "<g/>"
constexpr std::size_t kIdleHelpers = 1;
// A helper whose address space grew by more than this since it started ends after its answer.
constexpr std::uint64_t kRetireGrowth = 64ull * 1024 * 1024;

const char* attribute(xmlNodePtr node, const char* name) {
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
        if (std::strcmp(reinterpret_cast<const char*>(attr->name), name) == 0 && attr->children &&
            attr->children->content) {
            return reinterpret_cast<const char*>(attr->children->content);
        }
    }
    return nullptr;
}

// What `<use>` references stand for: each use stands for its target's elements and, in turn, for
// what the uses inside the target stand for. Elements that no use repeats are not counted, so a
// large flat drawing is bounded by what its helper may take, as every drawing is.
class UseCounter {
public:
    explicit UseCounter(xmlNodePtr root) { index(root); }

    // Whether the document's uses stay within the limits (no circle, no nesting or count past them).
    bool within_limits(xmlNodePtr root) {
        const auto found = walk(root);
        return found && found->height <= kMaxUseDepth && found->repeated <= kMaxUseInstances;
    }

private:
    struct Subtree {
        std::uint64_t elements = 0;  // elements written in it
        std::uint64_t repeated = 0;  // elements its uses stand for, saturating past the limit
        int height = 0;              // `use` references nested below it
    };

    static std::uint64_t capped(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kMaxUseInstances + 1); }

    // A referenced element, expanded once however many uses refer to it; none for a circle.
    std::optional<Subtree> target(xmlNodePtr node) {
        if (auto known = m_known.find(node); known != m_known.end()) return known->second;
        if (!m_open.insert(node).second) return std::nullopt;
        auto found = walk(node);
        m_open.erase(node);
        if (found) m_known.emplace(node, *found);
        return found;
    }

    std::optional<Subtree> walk(xmlNodePtr node) {
        Subtree total{1, 0, 0};
        if (std::strcmp(reinterpret_cast<const char*>(node->name), "use") == 0) {
            const char* href = attribute(node, "href");
            if (!href) href = attribute(node, "xlink:href");
            if (href && href[0] == '#') {
                if (auto named = m_ids.find(href + 1); named != m_ids.end()) {
                    const auto inner = target(named->second);
                    if (!inner) return std::nullopt;
                    total.repeated = capped(inner->elements, inner->repeated);
                    total.height = inner->height + 1;
                    if (total.height > kMaxUseDepth || total.repeated > kMaxUseInstances) return std::nullopt;
                }
            }
        }
        for (xmlNodePtr child = node->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            // A referenced element met inside another is expanded once, with the lookups of its uses.
            const auto inner = m_ids_of.contains(child) ? target(child) : walk(child);
            if (!inner) return std::nullopt;
            total.elements = capped(total.elements, inner->elements);
            total.repeated = capped(total.repeated, inner->repeated);
            total.height = std::max(total.height, inner->height);
            if (total.height > kMaxUseDepth || total.repeated > kMaxUseInstances) return std::nullopt;
        }
        return total;
    }

    void index(xmlNodePtr node) {
        for (; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) continue;
            if (const char* id = attribute(node, "id")) {
                m_ids.emplace(id, node);
                m_ids_of.insert(node);
            }
            index(node->children);
        }
    }

    std::map<std::string, xmlNodePtr, std::less<>> m_ids;
    std::set<xmlNodePtr> m_ids_of;
    std::map<xmlNodePtr, Subtree> m_known;
    std::set<xmlNodePtr> m_open;
};

// The markup without text elements. No network, no entity substitution, no external DTDs. What
// runs in the helper, under its cap: a drawing whose tree outgrows the cap fails with `too_large`.
Result<std::string> without_text(std::string_view markup, const std::string& too_large) {
    if (markup.size() > std::size_t(std::numeric_limits<int>::max())) return fail(too_large);
    xmlDocPtr doc = xmlReadMemory(markup.data(), int(markup.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError* error = xmlGetLastError();
        if (error && error->code == XML_ERR_NO_MEMORY) return fail(too_large);
        std::string message = error && error->message ? error->message : "not well-formed XML";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        return fail(fmt::format("Invalid SVG: {}", message));
    }
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
        drop_text(root);
        if (!UseCounter(root).within_limits(root)) {
            xmlFreeDoc(doc);
            return fail(fmt::format("Invalid SVG: <use> references nest deeper than {} levels or stand for more than {} "
                                    "elements",
                                    kMaxUseDepth, kMaxUseInstances));
        }
    }
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &text, &size);
    xmlFreeDoc(doc);
    if (!text) return fail(too_large);
    std::string out(reinterpret_cast<const char*>(text), std::size_t(size));
    xmlFree(text);
    return out;
}

struct HandleDeleter {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
using Handle = std::unique_ptr<RsvgHandle, HandleDeleter>;

// The user's markup, parsed by the renderer once `without_text` has taken its text out.
Result<Handle> load_drawing(std::string_view markup, const std::string& too_large) {
    auto clean = without_text(markup, too_large);
    if (!clean) return fail(std::move(clean.error()));
    GError* error = nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_data(clean->data(), gssize(clean->size()), nullptr);
    RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    g_object_unref(stream);
    if (!handle) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("Invalid SVG: {}", message));
    }
    rsvg_handle_set_dpi(handle, 96.0);
    return Handle(handle);
}

// A length in pixels, or none for a percentage (resolved by the caller).
std::optional<double> pixels(const RsvgLength& length) {
    switch (length.unit) {
        case RSVG_UNIT_PX: return length.length;
        case RSVG_UNIT_IN: return length.length * 96.0;
        case RSVG_UNIT_CM: return length.length * 96.0 / 2.54;
        case RSVG_UNIT_MM: return length.length * 96.0 / 25.4;
        case RSVG_UNIT_PT: return length.length * 96.0 / 72.0;
        case RSVG_UNIT_PC: return length.length * 16.0;
        case RSVG_UNIT_EM: return length.length * 12.0;
        case RSVG_UNIT_EX: return length.length * 6.0;
        default: return std::nullopt;
    }
}

SvgSize size_of(RsvgHandle* handle) {
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength w{1.0, RSVG_UNIT_PERCENT}, h{1.0, RSVG_UNIT_PERCENT};
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &w, &has_h, &h, &has_vb, &vb);
    if (!has_w) w = {1.0, RSVG_UNIT_PERCENT};
    if (!has_h) h = {1.0, RSVG_UNIT_PERCENT};
    auto pw = pixels(w), ph = pixels(h);
    double W = 0, H = 0;
    if (pw && ph) {
        W = *pw, H = *ph;
    } else if (has_vb && vb.width > 0 && vb.height > 0) {
        if (pw) {
            W = *pw, H = *pw * vb.height / vb.width;
        } else if (ph) {
            H = *ph, W = *ph * vb.width / vb.height;
        } else {
            W = vb.width * w.length, H = vb.height * h.length;
        }
    } else {
        W = pw ? *pw : 100.0 * w.length;
        H = ph ? *ph : 100.0 * h.length;
    }
    return {float(W), float(H)};
}

bool valid_stem(const std::string& stem) {
    return stem.find('/') == std::string::npos && stem.find('\0') == std::string::npos && stem != "." && stem != "..";
}

// Draws the document at w x h pixels and encodes it. What the helper runs.
Result<std::string> render_png(RsvgHandle* handle, std::uint32_t w, std::uint32_t h) {
    const SvgSize size = size_of(handle);
    const float scale = float(w) / size.width;
    // The pixmap is not a decoded image: the decoders' limit of one image does not apply to it, only
    // what the request counted for it (the helper's address-space cap).
    auto image = make_image(w, h, Layout::Rgba8, std::numeric_limits<std::uint64_t>::max());
    if (!image) return fail("Cannot allocate pixmap");
    // Cairo surfaces stop at 32767 pixels a side: tall images are drawn in bands.
    for (std::uint32_t top = 0; top < h; top += kBand) {
        const std::uint32_t rows = std::min(kBand, h - top);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(rows));
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return fail("Cannot allocate pixmap");
        }
        cairo_t* cr = cairo_create(surface);
        cairo_translate(cr, 0, -double(top));
        cairo_scale(cr, scale, scale);
        const RsvgRectangle viewport{0, 0, double(size.width), double(size.height)};
        GError* error = nullptr;
        rsvg_handle_render_document(handle, cr, &viewport, &error);
        if (error) g_error_free(error);  // a part that cannot be drawn stays transparent
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (std::uint32_t y = 0; y < rows; ++y) {
            const auto* src = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
            std::uint8_t* dst = &image->samples[(std::size_t(top) + y) * w * 4];
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t px = src[x];
                const std::uint32_t a = px >> 24;
                std::uint32_t r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
                if (a != 0 && a != 255) r = (r * 255 + a / 2) / a, g = (g * 255 + a / 2) / a, b = (b * 255 + a / 2) / a;
                dst[x * 4] = std::uint8_t(std::min(r, 255u));
                dst[x * 4 + 1] = std::uint8_t(std::min(g, 255u));
                dst[x * 4 + 2] = std::uint8_t(std::min(b, 255u));
                dst[x * 4 + 3] = std::uint8_t(a);
            }
        }
        cairo_surface_destroy(surface);
    }
    return encode_png(*image);
}

// The environment the helpers get: ours, with the renderer's worker threads and the allocator's
// arenas held to a few, since each reserves address space that the helper's cap counts.
std::vector<std::string> helper_environment() {
    std::vector<std::string> entries;
    for (std::string& entry : os::environment_entries()) {
        if (!entry.starts_with("RAYON_NUM_THREADS=") && !entry.starts_with("MALLOC_ARENA_MAX="))
            entries.push_back(std::move(entry));
    }
    entries.push_back("RAYON_NUM_THREADS=2");
    entries.push_back("MALLOC_ARENA_MAX=1");
#if defined(__SANITIZE_ADDRESS__)
    // As in the release build: an allocation refused at the cap returns null to the library (the XML
    // parser then fails the drawing as too large), and what the sanitizer keeps of freed memory stays
    // small beside what was counted.
    auto options = std::ranges::find_if(entries, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    if (options == entries.end()) options = entries.insert(entries.end(), "ASAN_OPTIONS=");
    *options += ":allocator_may_return_null=1:quarantine_size_mb=16";
#endif
    return entries;
}

// Never destroyed: idle helpers end by themselves when this process ends and their socket closes.
os::HelperPool& helpers() {
    static auto* const instance = new os::HelperPool(std::string(kSvgWorkerMode), kIdleHelpers, helper_environment);
    return *instance;
}

// How one exchange with a helper ended.
struct Exchange {
    enum class End { Answered, NotStarted, TimedOut, Ended };
    End end = End::Answered;
    char kind = 0;              // the answer's kind: 'o' (a PNG), 's' (a size) or 'e' (a failure)
    std::string body;           // the answer after its kind
    os::ExitStatus status{};    // how a helper that ended without an answer ended
};

// How many elements the renderer may make of `markup`, without parsing it: each begins with a "<"
// (a count of bytes, not a parse), unless the markup declares entities, whose text the renderer may
// put in many places: then as many as the smallest element fits in its bytes.
std::uint64_t most_elements(std::string_view markup) {
    const std::uint64_t by_size = markup.size() / kSmallestElement;
    if (markup.find("<!ENTITY") != std::string_view::npos) return by_size;
    return std::min<std::uint64_t>(by_size, std::uint64_t(std::ranges::count(markup, '<')));
}

// What reading `markup` takes in its helper (see kParseBase).
std::uint64_t parse_memory(std::string_view markup) {
    const std::uint64_t bytes = markup.size();
    const std::uint64_t elements = std::min(most_elements(markup), kRendererElements);
    const std::uint64_t renderer = elements * kElementBytes + bytes * kRendererPerByte;
    const std::uint64_t memory = kParseBase + bytes * kParseCopies + std::max(bytes * kTreePerByte, renderer);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator gives each of the trees' small blocks about as much again beside it
    // (measured: 506 to 592 bytes a byte of empty groups).
    return 2 * memory;
#else
    return memory;
#endif
}

// One request to a helper, answered within the call's deadline and the memory counted for it
// (`w` and `h` 0: the document's size). Helpers are started with the most the image budget can be,
// so that the same ones serve every render; each request caps the helper at what was counted for it.
Exchange exchange(const std::string& markup, std::uint32_t w, std::uint32_t h, std::uint64_t memory,
                  os::Deadline deadline) {
    const std::uint64_t helper_memory = std::max(largest_image_budget(), memory);
    auto helper = helpers().take(helper_memory);
    if (!helper) return {Exchange::End::NotStarted, 0, {}, {}};
    std::string answer;
    using os::HelperIo;
    // A job that is to stop (the program quits) does not wait for the deadline.
    const os::GiveUp give_up = [] { return image_job_stopped(); };
    HelperIo io = os::send_request(*helper, fmt::format("{} {} {} {}\n", markup.size(), w, h, memory), deadline, give_up);
    if (io == HelperIo::Done) io = os::send_request(*helper, markup, deadline, give_up);
    // A helper that stopped reading (it ran out of memory on the way) may still have answered.
    if (io != HelperIo::TimedOut) io = os::receive_answer(*helper, answer, deadline, give_up);
    if (io == HelperIo::TimedOut) {
        os::discard(*helper);
        helpers().replace(helper_memory);
        return {Exchange::End::TimedOut, 0, {}, {}};
    }
    const auto framed = io == HelperIo::Done ? os::unframe_answer(answer) : std::nullopt;
    if (!framed || framed->body.empty() || std::string_view("ose").find(framed->body[0]) == std::string_view::npos) {
        Exchange ended{Exchange::End::Ended, 0, {}, os::discard(*helper)};
        helpers().replace(helper_memory);
        return ended;
    }
    Exchange answered{Exchange::End::Answered, framed->body[0], std::string(framed->body.substr(1)), {}};
    if (framed->warm) {
        helpers().give(std::move(*helper));
    } else {
        os::discard(*helper);
    }
    return answered;
}

std::string timed_out(std::chrono::milliseconds time) {
    return fmt::format("SVG rendering took longer than {} s and was stopped", std::chrono::duration<double>(time).count());
}

// The room to read the drawing, made before its helper reads it; the call's first room, so it may
// wait for other image work to end. A drawing that could not be read even with the budget to
// itself is refused at once.
Result<void> admit_parse(const std::string& markup) {
    const std::uint64_t memory = parse_memory(markup);
    const ImageAdmission admission = admit_image_work(memory);
    if (admission.ok) return {};
    if (memory <= admission.most) return fail("Cannot allocate pixmap");
    constexpr double kMiB = 1024.0 * 1024.0;
    const std::string limit = admission.under_cgroup
                                  ? fmt::format("this program's memory limit of {} MiB", admission.limit >> 20)
                                  : fmt::format("this machine's {} MiB of memory", admission.limit >> 20);
    return fail(fmt::format("SVG too large: reading a drawing of {:.1f} MiB takes about {} MiB, and {} leaves {} MiB for "
                            "image work",
                            double(markup.size()) / kMiB, (memory + (1u << 20) - 1) >> 20, limit, admission.most >> 20));
}

// The document's size, read by a helper, which keeps the parsed document for the sizes drawn next.
// Every parse of the user's markup happens there (its text taken out, its uses counted, the
// renderer's own): a drawing the renderer aborts on, or that outgrows what was counted for it,
// costs only the helper. The read may take what `admit_parse` counted.
Result<SvgSize> size_in_helper(const std::string& markup, os::Deadline deadline, std::chrono::milliseconds time) {
    const Exchange got = exchange(markup, 0, 0, parse_memory(markup), deadline);
    switch (got.end) {
        case Exchange::End::NotStarted: return fail("SVG rendering could not start");
        case Exchange::End::TimedOut: return fail(timed_out(time));
        case Exchange::End::Ended: {
            const std::string how = got.status.signal ? fmt::format("signal {}", *got.status.signal)
                                    : got.status.code ? fmt::format("exit code {}", *got.status.code)
                                                      : std::string("unknown status");
            return fail(fmt::format("SVG rendering failed: the renderer ended on this drawing ({})", how));
        }
        case Exchange::End::Answered: break;
    }
    if (got.kind == 'e') return fail(got.body);
    std::size_t at = 0;
    const auto width = os::read_length(got.body, at, ' ');
    const auto height = os::read_length(got.body, at, '\n');
    if (got.kind != 's' || !width || !height || at != got.body.size() || *width > 0xffffffffu || *height > 0xffffffffu)
        return fail("SVG rendering failed: the renderer's answer is not a size");
    return SvgSize{std::bit_cast<float>(std::uint32_t(*width)), std::bit_cast<float>(std::uint32_t(*height))};
}

// One size drawn by a helper: the PNG.
Result<std::string> render_in_helper(const std::string& markup, std::uint32_t w, std::uint32_t h, std::uint64_t memory,
                                     os::Deadline deadline, std::chrono::milliseconds time) {
    Exchange got = exchange(markup, w, h, memory, deadline);
    switch (got.end) {
        case Exchange::End::NotStarted: return fail("SVG rendering could not start");
        case Exchange::End::TimedOut: return fail(timed_out(time));
        // The helper ended without an answer: the renderer ran out of the memory it may take.
        case Exchange::End::Ended: return fail("Cannot allocate pixmap");
        case Exchange::End::Answered: break;
    }
    if (got.kind != 'o') return fail(std::move(got.body));
    return std::move(got.body);
}

// The deadline of a call that may take `time`, from now.
os::Deadline deadline_in(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

}  // namespace

Result<SvgSize> svg_document_size(const std::string& markup) {
    if (auto admitted = admit_parse(markup); !admitted) return fail(std::move(admitted.error()));
    const SvgLimits limits;
    return size_in_helper(markup, deadline_in(limits.time), limits.time);
}

Result<std::vector<RasterizedImage>> rasterize_svg(const model::SvgRasterizeOptions& options, const SvgLimits& limits) {
    if (!valid_stem(options.stem)) return fail(fmt::format("Invalid file name: {}", options.stem));
    // One bound for the whole call, the size read included, however many sizes it asks for.
    const auto deadline = deadline_in(limits.time);
    if (auto admitted = admit_parse(options.content); !admitted) return fail(std::move(admitted.error()));
    auto read = size_in_helper(options.content, deadline, limits.time);
    if (!read) return fail(std::move(read.error()));
    const SvgSize size = *read;
    if (!(size.width > 0) || !(size.height > 0)) return fail("SVG has no intrinsic size");
    if (auto made = ensure_dir(options.output_dir); !made) return fail(std::move(made.error()));
    {
        // A drawing of more than a quick job's pixels does not hold the slot kept for quick jobs.
        std::uint64_t most = 0;
        for (std::uint32_t requested : options.sizes) {
            const std::uint64_t w = std::clamp<std::uint32_t>(requested, 1, 16384);
            most = std::max(most, std::uint64_t(double(w) * w * double(size.height) / double(size.width)));
        }
        if (auto placed = image_job_sized({most <= kQuickImagePixels, {}}); !placed) return fail(std::move(placed.error()));
    }
    std::vector<RasterizedImage> out;
    for (std::uint32_t requested : options.sizes) {
        const std::uint32_t w = std::clamp<std::uint32_t>(requested, 1, 16384);
        const float scale = float(w) / size.width;
        const float hf = std::round(size.height * scale);
        std::uint32_t h = !(hf > 0) ? 0 : hf >= 4294967295.0f ? 4294967295u : std::uint32_t(hf);
        if (h == 0) h = 1;
        // What the helper may take for this size: the parsed document, the image, one band of the
        // renderer's surface, the PNG and the renderer's scratch (its filters' surfaces among them).
        // It is counted against the image budget while the helper renders; the budget is its only
        // bound (w is at most 2^14 and h below 2^32, so the product cannot overflow).
        const std::uint64_t image_bytes = std::uint64_t(w) * h * 4;
        const std::uint64_t memory = parse_memory(options.content) + 2 * image_bytes +
                                     std::uint64_t(w) * std::min<std::uint32_t>(h, kBand) * 4 + kRendererScratch;
        if (!make_image_room(memory)) return fail("Cannot allocate pixmap");
        auto png = render_in_helper(options.content, w, h, memory, deadline, limits.time);
        if (!png) return fail(std::move(png.error()));
        auto path = write_new_output(options.output_dir, fmt::format("{}-{}", options.stem, w), "png", *png);
        if (!path) return fail(std::move(path.error()));
        out.push_back({*path, w, h, png->size()});
    }
    return out;
}

void set_svg_worker_program(std::string program) { helpers().set_program(std::move(program)); }

int run_svg_worker(std::string_view memory_limit, std::string_view parent) {
    if (!os::bind_to_parent(parent)) return 2;
    (void)os::prefer_for_oom_kill();
    const auto limit = os::memory_limit_argument(memory_limit);
    if (!limit) return 2;
    const os::Footprint resting = os::current_footprint();
    os::RequestReader reader;
    std::string last_markup;
    Handle last_handle;  // null until a document parsed
    for (;;) {
        std::string& request = reader.bytes();
        if (!reader.fill_line()) return request.empty() ? 0 : 2;
        std::size_t at = 0;
        const auto markup_length = os::read_length(request, at, ' ');
        const auto width = os::read_length(request, at, ' ');
        const auto height = os::read_length(request, at, ' ');
        const auto memory = os::read_length(request, at, '\n');
        // A width and height of 0 ask for the document's size.
        const bool size_only = width == 0u && height == 0u;
        if (!markup_length || !width || !height || !memory || at != request.find('\n') + 1 || *memory > *limit ||
            (!size_only && (*width == 0 || *width > 16384 || *height == 0 || *height > 0xffffffffull)) ||
            *markup_length > std::numeric_limits<std::size_t>::max() - at)
            return 2;
        if (!reader.fill(at + *markup_length)) return 2;
        if (!os::cap_address_space(*memory)) return 2;
        std::string_view markup = std::string_view(request).substr(at, *markup_length);
        std::string body;
        // A call's sizes come one after another with the same document: it is parsed once.
        if (!last_handle || markup != last_markup) {
            last_handle.reset();
            last_markup.assign(markup);
            auto loaded = load_drawing(
                last_markup, fmt::format("SVG too large: reading this drawing takes more than the {} MiB counted for it",
                                         *memory >> 20));
            if (loaded) {
                last_handle = std::move(*loaded);
            } else {
                body = "e" + loaded.error();
            }
        }
        request.erase(0, at + *markup_length);
        request.shrink_to_fit();
        if (last_handle && size_only) {
            const SvgSize size = size_of(last_handle.get());
            body = fmt::format("s{} {}\n", std::bit_cast<std::uint32_t>(size.width), std::bit_cast<std::uint32_t>(size.height));
        } else if (last_handle) {
            auto png = render_png(last_handle.get(), std::uint32_t(*width), std::uint32_t(*height));
            body = png ? "o" + *png : "e" + png.error();
        }
        const bool warm = os::grown_at_most(resting, kRetireGrowth + body.capacity());
        if (!os::write_answer(body, warm)) return 2;
        if (!warm) return 0;
    }
}

}  // namespace corvexa::images
