// Everything is drawn with QPainter so the pictures scale and need no files. Icons are laid out
// on a 48-unit grid; below 24 pixels a simpler 16-unit drawing keeps the shapes readable.
#include "wizard/artwork.h"

#include <QConicalGradient>
#include <QLineF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPolygonF>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace artwork {
namespace {

struct Palette {
    QColor accent;  // the program's colour
    QColor light;   // highlights on the accent
    QColor dark;    // outlines and shadows in the accent
    QColor deep;    // the darkest background tone
    QColor glow;    // bright cores: flame heart, laser, lit lights
};

Palette Colors(Program p) {
    if (p == Program::Vantrel) {
        return {QColor(0x0E, 0x6E, 0x92), QColor(0x5C, 0xCF, 0xE8), QColor(0x07, 0x3E, 0x5A),
                QColor(0x03, 0x1B, 0x2A), QColor(0xC4, 0xF4, 0xFF)};
    }
    return {QColor(0xE0, 0x52, 0x1B), QColor(0xFF, 0xAE, 0x3D), QColor(0x8E, 0x22, 0x0C),
            QColor(0x42, 0x0B, 0x04), QColor(0xFF, 0xEC, 0xA0)};
}

QColor WithAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

QImage NewImage(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QPointF Polar(QPointF centre, double radius, double degrees) {
    // Screen y grows downwards; angles count anticlockwise as QPainter's do.
    const double a = degrees * std::numbers::pi / 180.0;
    return centre + QPointF(radius * std::cos(a), -radius * std::sin(a));
}

QPainterPath Ring(QPointF c, double outer, double inner) {
    QPainterPath path;  // odd-even fill leaves the inner circle open
    path.addEllipse(c, outer, outer);
    path.addEllipse(c, inner, inner);
    return path;
}

// A soft shadow without a blur filter: stacked, widening outlines of faint black.
void PaintShadow(QPainter& p, const QPainterPath& shape, QPointF offset, double spread, int alpha) {
    constexpr int kSteps = 4;
    p.save();
    p.translate(offset);
    p.setBrush(QColor(0, 0, 0, alpha / kSteps));
    for (int i = kSteps; i >= 1; --i) {
        p.setPen(QPen(QColor(0, 0, 0, alpha / kSteps), 2.0 * spread * i / kSteps, Qt::SolidLine,
                      Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(shape);
    }
    p.restore();
}

// A disc from its readable side: silver, a two-fold rainbow where light splits on the spiral,
// a clear hub and a real hole.
void PaintDisc(QPainter& p, QPointF c, double r, double sheenDegrees) {
    const bool small = r < 10;
    const double hole = r * (small ? 0.22 : 0.15);
    const double hub = r * 0.35;
    const double line = std::max(0.5, r * 0.025);
    p.save();
    p.setPen(Qt::NoPen);

    QRadialGradient metal(c + QPointF(-0.35 * r, -0.4 * r), 1.6 * r);
    metal.setColorAt(0.0, QColor(0xFD, 0xFE, 0xFF));
    metal.setColorAt(0.55, QColor(0xDA, 0xE0, 0xE8));
    metal.setColorAt(1.0, QColor(0x98, 0xA3, 0xB1));
    p.setBrush(metal);
    p.drawPath(Ring(c, r, hole));

    struct Band {
        double at;
        int r, g, b, a;
    };
    static constexpr Band kBands[] = {
        {0.00, 255, 255, 255, 0},  {0.05, 255, 110, 200, 150}, {0.10, 150, 125, 255, 165},
        {0.15, 80, 205, 255, 175}, {0.20, 140, 240, 130, 155}, {0.26, 255, 225, 90, 155},
        {0.32, 255, 145, 95, 95},  {0.40, 255, 255, 255, 0},
    };
    QConicalGradient sheen(c, sheenDegrees);
    for (double half : {0.0, 0.5}) {
        for (const Band& b : kBands) {
            sheen.setColorAt(half + b.at, QColor(b.r, b.g, b.b, b.a));
        }
    }
    sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setBrush(sheen);
    p.drawPath(Ring(c, r * 0.96, hub));

    // Gloss from the upper left keeps the silver reading as metal under the colours.
    QLinearGradient gloss(c + QPointF(-r, -r), c);
    gloss.setColorAt(0.0, QColor(255, 255, 255, 150));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setBrush(gloss);
    p.drawPath(Ring(c, r, hole));

    p.setBrush(QColor(255, 255, 255, 90));
    p.drawPath(Ring(c, hub, hole));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x7C, 0x88, 0x98, 190), line));
    p.drawEllipse(c, hub, hub);
    if (!small) {
        p.setPen(QPen(QColor(0x9A, 0xA5, 0xB3, 140), line));
        p.drawEllipse(c, r * 0.25, r * 0.25);
    }
    const double rim = small ? 0.8 : line * 1.6;
    p.setPen(QPen(QColor(0x4A, 0x55, 0x64, 230), rim));
    p.drawEllipse(c, r - rim / 2, r - rim / 2);
    p.setPen(QPen(QColor(0x5E, 0x69, 0x78, 220), small ? 0.7 : line));
    p.drawEllipse(c, hole + line / 2, hole + line / 2);
    p.restore();
}

QPainterPath DiscShape(QPointF c, double r) {
    return Ring(c, r, r * 0.15);
}

// A light running round the data area with a fading tail, for the spinning disc.
void PaintSweep(QPainter& p, QPointF c, double inner, double outer, double headDegrees,
                const Palette& pal) {
    QConicalGradient g(c, headDegrees);
    g.setColorAt(0.0, WithAlpha(pal.accent, 210));
    g.setColorAt(0.12, WithAlpha(pal.light, 120));
    g.setColorAt(0.32, WithAlpha(pal.light, 0));
    g.setColorAt(0.985, WithAlpha(pal.light, 0));
    g.setColorAt(1.0, WithAlpha(pal.accent, 210));
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(Ring(c, outer, inner));
    p.restore();
}

// A bright point where the laser meets the disc.
void PaintSpot(QPainter& p, QPointF at, double radius, const Palette& pal) {
    QRadialGradient g(at, radius);
    g.setColorAt(0.0, QColor(255, 255, 255));
    g.setColorAt(0.25, pal.glow);
    g.setColorAt(0.55, WithAlpha(pal.light, 170));
    g.setColorAt(1.0, WithAlpha(pal.accent, 0));
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(at, radius, radius);
    p.restore();
}

enum class Sheet { Lines, Wave };

double FoldOf(const QRectF& r) {
    return std::min(r.width(), r.height()) * 0.32;
}

QPainterPath PaperShape(const QRectF& r) {
    const double fold = FoldOf(r);
    QPainterPath paper;
    paper.moveTo(r.topLeft());
    paper.lineTo(r.right() - fold, r.top());
    paper.lineTo(r.right(), r.top() + fold);
    paper.lineTo(r.bottomRight());
    paper.lineTo(r.bottomLeft());
    paper.closeSubpath();
    return paper;
}

// A sheet of paper with a folded corner: rows of data or a sound wave in the accent.
void PaintDocument(QPainter& p, const QRectF& r, const Palette& pal, Sheet kind, double line) {
    const double fold = FoldOf(r);
    const QPainterPath paper = PaperShape(r);

    p.save();
    QLinearGradient white(r.topLeft(), r.bottomRight());
    white.setColorAt(0.0, QColor(0xFF, 0xFF, 0xFF));
    white.setColorAt(1.0, QColor(0xDC, 0xE4, 0xEB));
    p.setPen(QPen(pal.dark, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(white);
    p.drawPath(paper);

    QPainterPath flap;
    flap.moveTo(r.right() - fold, r.top());
    flap.lineTo(r.right() - fold, r.top() + fold);
    flap.lineTo(r.right(), r.top() + fold);
    flap.closeSubpath();
    QLinearGradient shade(r.right() - fold, r.top() + fold, r.right() - fold / 2,
                          r.top() + fold / 2);
    shade.setColorAt(0.0, QColor(0xB4, 0xC0, 0xCC));
    shade.setColorAt(1.0, QColor(0xF2, 0xF5, 0xF8));
    p.setBrush(shade);
    p.drawPath(flap);

    const double pad = r.width() * 0.18;
    const QRectF body(r.left() + pad, r.top() + fold + pad * 0.4, r.width() - 2 * pad,
                      r.height() - fold - pad * 1.4);
    p.setPen(Qt::NoPen);
    if (kind == Sheet::Lines) {
        // Rows of varied length, like a listing of the image's contents.
        static constexpr double kLengths[] = {1.0, 0.72, 0.9, 0.55, 0.84, 0.66, 0.95, 0.5};
        const double step = std::max(line * 2.6, body.height() / 5.5);
        const double bar = std::max(line * 1.2, step * 0.45);
        int row = 0;
        for (double y = body.top(); y + bar <= body.bottom() + 0.01 && row < 8; y += step, ++row) {
            QLinearGradient g(body.left(), y, body.right(), y);
            g.setColorAt(0.0, pal.accent);
            g.setColorAt(1.0, pal.light);
            p.setBrush(g);
            p.drawRoundedRect(QRectF(body.left(), y, body.width() * kLengths[row], bar), bar / 2,
                              bar / 2);
        }
    } else {
        // A sound wave as mirrored bars, louder in the middle.
        const int bars = std::max(4, static_cast<int>(body.width() / (line * 2.4)));
        const double pitch = body.width() / bars;
        const double mid = body.center().y();
        for (int i = 0; i < bars; ++i) {
            const double t = (i + 0.5) / bars;
            const double level =
                0.25 + 0.75 * std::fabs(std::sin(t * 9.0) * std::sin(t * std::numbers::pi) +
                                        0.15 * std::sin(t * 31.0));
            const double h = std::min(1.0, level) * body.height() / 2;
            QLinearGradient g(0, mid - h, 0, mid + h);
            g.setColorAt(0.0, pal.light);
            g.setColorAt(0.5, pal.accent);
            g.setColorAt(1.0, pal.light);
            p.setBrush(g);
            const double w = pitch * 0.62;
            p.drawRoundedRect(QRectF(body.left() + i * pitch + (pitch - w) / 2, mid - h, w, 2 * h),
                              w / 2, w / 2);
        }
    }
    p.restore();
}

// A thick arrow along `spine`, its head beyond the spine's end, outlined in white so it
// stands out on the disc and on the accent alike.
void PaintArrow(QPainter& p, const QPainterPath& spine, double width, double headLength,
                double headWidth, const Palette& pal, double outline) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::FlatCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath shape = stroker.createStroke(spine);

    const QPointF end = spine.pointAtPercent(1.0);
    const QLineF unit = QLineF::fromPolar(1.0, spine.angleAtPercent(1.0));
    const QPointF along(unit.dx(), unit.dy());
    const QPointF across(-along.y(), along.x());
    const QPointF tip = end + along * headLength;
    // The head's base sits a little behind the shaft's end so the union has no seam.
    const QPointF base = end - along * (width * 0.1);
    QPainterPath head;
    head.addPolygon(QPolygonF({base + across * (headWidth / 2), tip,
                               base - across * (headWidth / 2), base + across * (headWidth / 2)}));
    shape = shape.united(head).simplified();

    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(
        QPen(QColor(255, 255, 255, 240), 2 * outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(shape);
    QLinearGradient fill(spine.pointAtPercent(0.0), tip);
    fill.setColorAt(0.0, pal.light);
    fill.setColorAt(1.0, pal.accent);
    p.setPen(QPen(pal.dark, outline * 0.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(shape);
    p.restore();
}

// A flame in a box: an outer tongue with two licks and a bright heart.
void PaintFlame(QPainter& p, const QRectF& box, const Palette& pal, double line, bool halo) {
    auto at = [&box](double x, double y) {
        return QPointF(box.left() + x * box.width(), box.top() + y * box.height());
    };
    QPainterPath outer;
    outer.moveTo(at(0.50, 1.00));
    outer.cubicTo(at(0.14, 1.00), at(-0.02, 0.74), at(0.12, 0.50));
    outer.cubicTo(at(0.22, 0.33), at(0.36, 0.26), at(0.38, 0.00));
    outer.cubicTo(at(0.64, 0.16), at(0.74, 0.34), at(0.70, 0.52));
    outer.cubicTo(at(0.80, 0.46), at(0.83, 0.36), at(0.80, 0.25));
    outer.cubicTo(at(0.98, 0.42), at(1.04, 0.70), at(0.90, 0.85));
    outer.cubicTo(at(0.80, 0.96), at(0.66, 1.00), at(0.50, 1.00));
    outer.closeSubpath();

    QPainterPath heart;
    heart.moveTo(at(0.50, 0.98));
    heart.cubicTo(at(0.30, 0.98), at(0.22, 0.85), at(0.28, 0.72));
    heart.cubicTo(at(0.34, 0.60), at(0.45, 0.56), at(0.47, 0.40));
    heart.cubicTo(at(0.62, 0.52), at(0.72, 0.66), at(0.70, 0.80));
    heart.cubicTo(at(0.68, 0.93), at(0.60, 0.98), at(0.50, 0.98));
    heart.closeSubpath();

    p.save();
    if (halo) {
        QRadialGradient warmth(at(0.5, 0.75), box.width() * 0.75);
        warmth.setColorAt(0.0, WithAlpha(pal.light, 120));
        warmth.setColorAt(1.0, WithAlpha(pal.light, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(warmth);
        p.drawEllipse(at(0.5, 0.75), box.width() * 0.75, box.width() * 0.75);
    }

    QLinearGradient fire(at(0.5, 1.0), at(0.5, 0.0));
    fire.setColorAt(0.0, QColor(0xFF, 0xB8, 0x3C));
    fire.setColorAt(0.45, QColor(0xF4, 0x6A, 0x1A));
    fire.setColorAt(1.0, QColor(0xC8, 0x1E, 0x10));
    p.setPen(QPen(pal.dark, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fire);
    p.drawPath(outer);

    QLinearGradient core(at(0.5, 1.0), at(0.5, 0.4));
    core.setColorAt(0.0, QColor(0xFF, 0xFB, 0xE0));
    core.setColorAt(0.6, pal.glow);
    core.setColorAt(1.0, QColor(0xFF, 0xC4, 0x48));
    p.setPen(Qt::NoPen);
    p.setBrush(core);
    p.drawPath(heart);
    p.restore();
}

// A laser beam ending in a bright spot where it meets the disc.
void PaintBeam(QPainter& p, QPointF from, QPointF to, double width, const Palette& pal) {
    p.save();
    QLinearGradient along(from, to);
    along.setColorAt(0.0, WithAlpha(pal.light, 0));
    along.setColorAt(0.3, WithAlpha(pal.light, 70));
    along.setColorAt(1.0, WithAlpha(pal.light, 110));
    p.setPen(QPen(QBrush(along), width * 3.2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(from, to);
    QLinearGradient core(from, to);
    core.setColorAt(0.0, WithAlpha(pal.glow, 40));
    core.setColorAt(0.25, WithAlpha(pal.glow, 230));
    core.setColorAt(1.0, QColor(255, 255, 255));
    p.setPen(QPen(QBrush(core), width, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(from, to);

    const double spot = width * 4.5;
    QRadialGradient g(to, spot);
    g.setColorAt(0.0, QColor(255, 255, 255));
    g.setColorAt(0.18, pal.glow);
    g.setColorAt(0.45, WithAlpha(pal.light, 150));
    g.setColorAt(1.0, WithAlpha(pal.accent, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(to, spot, spot);

    // Four-pointed sparks around the spot.
    p.setBrush(QColor(255, 255, 255, 220));
    static constexpr struct {
        double degrees, distance, size;
    } kSparks[] = {{35, 2.6, 1.0}, {150, 3.1, 0.8}, {250, 2.3, 0.7}, {320, 3.6, 0.6}};
    for (const auto& s : kSparks) {
        const QPointF c = Polar(to, spot * s.distance * 0.45, s.degrees);
        const double a = width * 1.6 * s.size;
        const double b = a * 0.22;
        QPainterPath star;
        star.moveTo(c + QPointF(0, -a));
        star.lineTo(c + QPointF(b, -b));
        star.lineTo(c + QPointF(a, 0));
        star.lineTo(c + QPointF(b, b));
        star.lineTo(c + QPointF(0, a));
        star.lineTo(c + QPointF(-b, b));
        star.lineTo(c + QPointF(-a, 0));
        star.lineTo(c + QPointF(-b, -b));
        star.closeSubpath();
        p.drawPath(star);
    }
    p.restore();
}

// The written part of a recordable disc, darker, with the glowing trail the laser leaves.
void PaintBurnTrail(QPainter& p, QPointF c, double hub, double radius, double headDegrees,
                    double width, const Palette& pal) {
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(WithAlpha(pal.dark, 55));
    p.drawPath(Ring(c, radius - width / 2, hub));
    QConicalGradient trail(c, headDegrees);
    trail.setColorAt(0.0, WithAlpha(pal.light, 250));
    trail.setColorAt(0.06, WithAlpha(pal.accent, 220));
    trail.setColorAt(0.35, WithAlpha(pal.accent, 0));
    trail.setColorAt(1.0, WithAlpha(pal.accent, 0));
    p.setBrush(trail);
    p.drawPath(Ring(c, radius + width / 2, radius - width / 2));
    p.restore();
}

// --- Icons -------------------------------------------------------------------------------

void PaintIcon48(QPainter& p, Program program, const Palette& pal) {
    if (program == Program::Vantrel) {
        // The disc behind, the file in front, the arrow leaving the disc into the file.
        const QPointF disc(19.5, 19.5);
        PaintShadow(p, DiscShape(disc, 17.5), QPointF(0.6, 1.0), 1.2, 60);
        PaintDisc(p, disc, 17.5, 35);
        const QRectF doc(26.0, 19.5, 18.5, 25.5);
        PaintShadow(p, PaperShape(doc), QPointF(0.8, 1.0), 1.0, 70);
        PaintDocument(p, doc, pal, Sheet::Lines, 1.1);
        QPainterPath spine(QPointF(9.0, 27.0));
        spine.cubicTo(9.0, 37.5, 12.0, 40.0, 20.0, 40.0);
        PaintArrow(p, spine, 5.0, 7.0, 12.0, pal, 1.2);
    } else {
        // The disc with a flame rising from it.
        const QPointF disc(20.5, 27.5);
        PaintShadow(p, DiscShape(disc, 18.5), QPointF(0.6, 1.0), 1.2, 60);
        PaintDisc(p, disc, 18.5, 35);
        PaintFlame(p, QRectF(24.0, 1.5, 21.5, 30.0), pal, 1.1, true);
    }
}

// At sixteen pixels the file and the arrow sit on whole pixels; outlines and gradients would
// blur them into the disc.
void PaintIcon16(QPainter& p, Program program, const Palette& pal) {
    if (program == Program::Vantrel) {
        PaintDisc(p, QPointF(6.5, 6.5), 6.0, 35);
        const QRectF doc(8.5, 5.5, 6.0, 9.0);
        QPainterPath paper;
        paper.moveTo(doc.topLeft());
        paper.lineTo(doc.right() - 2.5, doc.top());
        paper.lineTo(doc.right(), doc.top() + 2.5);
        paper.lineTo(doc.bottomRight());
        paper.lineTo(doc.bottomLeft());
        paper.closeSubpath();
        p.setPen(QPen(pal.dark, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        p.setBrush(Qt::white);
        p.drawPath(paper);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.accent);
        p.drawRect(QRectF(10, 9, 3, 1));
        p.drawRect(QRectF(10, 11, 3, 1));
        p.drawRect(QRectF(10, 13, 2, 1));
        // An arrow from the disc into the file.
        QPainterPath arrow;
        arrow.moveTo(1.0, 10.0);
        arrow.lineTo(5.0, 10.0);
        arrow.lineTo(5.0, 8.0);
        arrow.lineTo(8.0, 11.0);
        arrow.lineTo(5.0, 14.0);
        arrow.lineTo(5.0, 12.0);
        arrow.lineTo(1.0, 12.0);
        arrow.closeSubpath();
        p.setBrush(pal.accent);
        p.drawPath(arrow);
    } else {
        PaintDisc(p, QPointF(6.5, 9.0), 6.0, 35);
        PaintFlame(p, QRectF(7.2, 0.5, 8.0, 11.0), pal, 0.7, false);
    }
}

}  // namespace

QColor Accent(Program p) {
    return Colors(p).accent;
}

QImage Icon(Program p, int size) {
    if (size < 1) {
        return {};
    }
    QImage image = NewImage(size, size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (size < 24) {
        painter.scale(size / 16.0, size / 16.0);
        PaintIcon16(painter, p, Colors(p));
    } else {
        painter.scale(size / 48.0, size / 48.0);
        PaintIcon48(painter, p, Colors(p));
    }
    return image;
}

QIcon WindowIcon(Program p) {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        icon.addPixmap(QPixmap::fromImage(Icon(p, size)));
    }
    return icon;
}

QImage Header(Program p) {
    const Palette pal = Colors(p);
    QImage image = NewImage(59, 59);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, 59, 59);
    back.setColorAt(0.0, pal.accent.lighter(135));
    back.setColorAt(0.5, pal.accent);
    back.setColorAt(1.0, pal.dark);
    painter.fillRect(image.rect(), back);
    QRadialGradient light(QPointF(26, 26), 30);
    light.setColorAt(0.0, QColor(255, 255, 255, 70));
    light.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillRect(image.rect(), light);
    painter.translate(5.0, 5.0);
    painter.scale(49.0 / 48.0, 49.0 / 48.0);
    PaintIcon48(painter, p, pal);
    return image;
}

QImage Watermark(Program p) {
    const Palette pal = Colors(p);
    constexpr double kW = 164;
    constexpr double kH = 314;
    QImage image = NewImage(164, 314);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient back(0, 0, kW * 0.3, kH);
    back.setColorAt(0.0, pal.accent.lighter(125));
    back.setColorAt(0.45, pal.accent);
    back.setColorAt(1.0, pal.deep);
    painter.fillRect(image.rect(), back);

    const bool reading = p == Program::Vantrel;
    // Reading: the disc on top gives files below. Burning: the file on top goes into the disc.
    const QPointF disc(kW / 2, reading ? 106.0 : 212.0);
    const double r = 60;

    // Ripples round the disc and a glow behind it.
    QRadialGradient glow(disc, r * 1.9);
    glow.setColorAt(0.0, WithAlpha(pal.light, 120));
    glow.setColorAt(1.0, WithAlpha(pal.light, 0));
    painter.fillRect(image.rect(), glow);
    painter.setBrush(Qt::NoBrush);
    for (int i = 1; i <= 5; ++i) {
        painter.setPen(QPen(QColor(255, 255, 255, 46 - 7 * i), 1.2));
        painter.drawEllipse(disc, r + 13.0 * i, r + 13.0 * i);
    }
    // A diagonal sheen across the panel.
    QLinearGradient streak(0, 0, kW, kH * 0.55);
    streak.setColorAt(0.0, QColor(255, 255, 255, 0));
    streak.setColorAt(0.48, QColor(255, 255, 255, 0));
    streak.setColorAt(0.5, QColor(255, 255, 255, 34));
    streak.setColorAt(0.56, QColor(255, 255, 255, 0));
    streak.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillRect(image.rect(), streak);

    PaintShadow(painter, DiscShape(disc, r), QPointF(2, 3.5), 4, 90);
    PaintDisc(painter, disc, r, 40);

    if (reading) {
        // Two files fanned out below: a data image and a sound file.
        const QRectF sheet(0, 0, 52, 66);
        painter.save();
        painter.translate(62, 250);
        painter.rotate(-9);
        painter.translate(-26, -33);
        PaintShadow(painter, PaperShape(sheet), QPointF(1.5, 2.5), 2.5, 80);
        PaintDocument(painter, sheet, pal, Sheet::Lines, 1.6);
        painter.restore();
        painter.save();
        painter.translate(104, 256);
        painter.rotate(7);
        painter.translate(-26, -33);
        PaintShadow(painter, PaperShape(sheet), QPointF(1.5, 2.5), 2.5, 80);
        PaintDocument(painter, sheet, pal, Sheet::Wave, 1.6);
        painter.restore();
        QPainterPath spine(disc + QPointF(0, r * 0.55));
        spine.lineTo(disc + QPointF(0, r + 36));
        PaintArrow(painter, spine, 13, 17, 30, pal, 2.2);
    } else {
        // The image file above, the laser from it writing into the disc.
        const QRectF doc(kW / 2 - 27, 26, 54, 70);
        PaintShadow(painter, PaperShape(doc), QPointF(1.5, 2.5), 2.5, 80);
        PaintDocument(painter, doc, pal, Sheet::Lines, 1.6);
        const double track = r * 0.74;
        PaintBurnTrail(painter, disc, r * 0.35, track, 90, 5, pal);
        PaintBeam(painter, QPointF(kW / 2, doc.bottom() + 4), Polar(disc, track, 90), 3, pal);
    }
    return image;
}

std::vector<QImage> WaitFrames(Program p) {
    const Palette pal = Colors(p);
    constexpr int kFrames = 4;
    std::vector<QImage> frames;
    for (int i = 0; i < kFrames; ++i) {
        QImage image = NewImage(72, 96);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF c(36, 37);
        const double r = 32;
        // The disc turns clockwise a quarter a frame; the two-fold sheen turns an eighth so
        // the loop closes after four frames without a jump.
        PaintShadow(painter, DiscShape(c, r), QPointF(1, 1.8), 2, 70);
        PaintDisc(painter, c, r, 40 - 45.0 * i);
        const double head = 90 - 90.0 * i;
        if (p == Program::Vantrel) {
            PaintSweep(painter, c, r * 0.5, r * 0.9, head, pal);
            PaintSpot(painter, Polar(c, r * 0.7, head), 6, pal);
        } else {
            const double track = r * 0.7;
            PaintBurnTrail(painter, c, r * 0.35, track, head, 6, pal);
            PaintSpot(painter, Polar(c, track, head), 8, pal);
        }

        // A row of lights below, one lit in turn.
        for (int k = 0; k < kFrames; ++k) {
            const QRectF pill(12.0 + 13.0 * k, 80, 9, 7);
            const bool lit = k == i;
            if (lit) {
                QRadialGradient halo(pill.center(), 9);
                halo.setColorAt(0.0, WithAlpha(pal.light, 170));
                halo.setColorAt(1.0, WithAlpha(pal.light, 0));
                painter.setPen(Qt::NoPen);
                painter.setBrush(halo);
                painter.drawEllipse(pill.center(), 9, 9);
            }
            QLinearGradient g(pill.topLeft(), pill.bottomLeft());
            g.setColorAt(0.0, lit ? pal.glow : pal.accent.lighter(115));
            g.setColorAt(1.0, lit ? pal.light : pal.dark);
            painter.setPen(QPen(pal.dark, 0.8));
            painter.setBrush(g);
            painter.drawRoundedRect(pill, 3, 3);
        }
        painter.end();
        frames.push_back(image);
    }
    return frames;
}

QCursor HandCursor() {
    // The index finger points up with its tip on (6, 0); the other fingers are folded.
    QPainterPath hand;
    hand.addRoundedRect(QRectF(3.5, 0.5, 5.0, 17.0), 2.5, 2.5);
    hand.addRoundedRect(QRectF(8.5, 8.5, 4.0, 10.0), 2.0, 2.0);
    hand.addRoundedRect(QRectF(12.5, 9.5, 4.0, 9.0), 2.0, 2.0);
    hand.addRoundedRect(QRectF(16.5, 11.0, 4.0, 8.0), 2.0, 2.0);
    QPainterPath palm;
    palm.moveTo(3.5, 14.0);
    palm.lineTo(20.5, 14.0);
    palm.lineTo(20.5, 21.0);
    palm.cubicTo(20.5, 24.0, 18.5, 25.5, 17.5, 26.5);
    palm.lineTo(8.5, 26.5);
    palm.cubicTo(6.0, 24.0, 3.0, 21.0, 0.8, 17.5);
    palm.cubicTo(0.2, 16.4, 1.4, 15.0, 2.6, 15.6);
    palm.lineTo(3.5, 16.5);
    palm.closeSubpath();
    QPainterPath shape = hand.united(palm).united([] {
        QPainterPath cuff;
        cuff.addRoundedRect(QRectF(8.0, 26.0, 10.0, 5.5), 1.0, 1.0);
        return cuff;
    }());
    shape.setFillRule(Qt::WindingFill);

    QImage image = NewImage(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawPath(shape.translated(1.2, 1.0));
    p.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(shape);
    // Folds between the fingers and the cuff's edge.
    p.drawLine(QPointF(8.5, 11.0), QPointF(8.5, 17.0));
    p.drawLine(QPointF(12.5, 11.5), QPointF(12.5, 16.5));
    p.drawLine(QPointF(16.5, 13.0), QPointF(16.5, 16.5));
    p.setBrush(QColor(0xD8, 0xDC, 0xE0));
    p.drawRoundedRect(QRectF(8.0, 26.0, 10.0, 5.5), 1.0, 1.0);
    p.end();
    return QCursor(QPixmap::fromImage(image), 6, 0);
}

}  // namespace artwork
