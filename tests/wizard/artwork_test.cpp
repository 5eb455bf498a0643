// The pictures are judged by eye; these checks pin what the wizards and the build rely on:
// sizes and formats, opacity where the pages need it, each program's colour, an animation that
// moves, and where the hand cursor points.
#include "wizard/artwork.h"

#include <gtest/gtest.h>
#include <QBitmap>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace artwork {
namespace {

constexpr Program kPrograms[] = {Program::Vantrel, Program::Korvane};

std::string NameOf(Program p) {
    return p == Program::Vantrel ? "Vantrel" : "Korvane";
}

int CountPixels(const QImage& image, const std::function<bool(QRgb)>& keep) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            n += keep(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return n;
}

int Visible(const QImage& image) {
    return CountPixels(image, [](QRgb c) { return qAlpha(c) > 0; });
}

int DifferentPixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            n += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
        }
    }
    return n;
}

double HueDistance(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// Mean hue in degrees, each pixel weighted by how colourful and visible it is, so greys and
// the disc's silver count for little.
double MeanHue(const QImage& image) {
    double sx = 0;
    double sy = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            const float hue = c.hsvHueF();
            if (hue < 0) {
                continue;
            }
            const double w = c.hsvSaturationF() * c.alphaF();
            sx += w * std::cos(hue * 2 * std::numbers::pi);
            sy += w * std::sin(hue * 2 * std::numbers::pi);
        }
    }
    const double degrees = std::atan2(sy, sx) * 180 / std::numbers::pi;
    return degrees < 0 ? degrees + 360 : degrees;
}

double AccentHue(Program p) {
    return Accent(p).hsvHueF() * 360.0;
}

struct Picture {
    std::string what;
    QImage image;
    QSize size;
};

std::vector<Picture> AllPictures(Program p) {
    std::vector<Picture> all = {
        {"watermark", Watermark(p), QSize(164, 314)},
        {"header", Header(p), QSize(59, 59)},
    };
    for (int size : {16, 20, 32, 48, 100, 256}) {
        all.push_back({"icon " + std::to_string(size), Icon(p, size), QSize(size, size)});
    }
    const std::vector<QImage> frames = WaitFrames(p);
    for (size_t i = 0; i < frames.size(); ++i) {
        all.push_back({"wait frame " + std::to_string(i), frames[i], QSize(72, 96)});
    }
    return all;
}

TEST(ArtworkTest, PicturesHaveTheirSizeAndFormat) {
    for (Program p : kPrograms) {
        EXPECT_EQ(WaitFrames(p).size(), 4u) << NameOf(p);
        for (const Picture& pic : AllPictures(p)) {
            SCOPED_TRACE(NameOf(p) + " " + pic.what);
            EXPECT_EQ(pic.image.size(), pic.size);
            EXPECT_EQ(pic.image.format(), QImage::Format_ARGB32_Premultiplied);
            EXPECT_GT(Visible(pic.image), pic.size.width() * pic.size.height() / 4);
        }
        for (int size : {0, -1, -48}) {
            EXPECT_TRUE(Icon(p, size).isNull()) << NameOf(p) << " size " << size;
        }
    }
}

TEST(ArtworkTest, PicturesAreTheSameOnEveryCall) {
    for (Program p : kPrograms) {
        const std::vector<Picture> first = AllPictures(p);
        const std::vector<Picture> second = AllPictures(p);
        ASSERT_EQ(first.size(), second.size());
        for (size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(first[i].image, second[i].image) << NameOf(p) << " " << first[i].what;
        }
    }
}

TEST(ArtworkTest, WatermarkAndHeaderAreOpaque) {
    for (Program p : kPrograms) {
        for (const QImage& image : {Watermark(p), Header(p)}) {
            const int clear = CountPixels(image, [](QRgb c) { return qAlpha(c) != 255; });
            EXPECT_EQ(clear, 0) << NameOf(p) << " " << image.width() << "x" << image.height();
        }
    }
}

TEST(ArtworkTest, IconsFillTheirSquareAndLeaveTheCornersClear) {
    for (Program p : kPrograms) {
        for (int size : {16, 20, 32, 48, 256}) {
            SCOPED_TRACE(NameOf(p) + " icon " + std::to_string(size));
            const QImage icon = Icon(p, size);
            ASSERT_EQ(icon.size(), QSize(size, size));
            // A picture that shrank into a corner or spilled over its square fails here.
            const double covered = double(Visible(icon)) / (size * size);
            EXPECT_GT(covered, 0.45);
            EXPECT_LT(covered, 0.95);
            const int last = size - 1;
            for (QPoint corner :
                 {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)}) {
                EXPECT_EQ(qAlpha(icon.pixel(corner)), 0) << corner.x() << "," << corner.y();
            }
        }
    }
}

TEST(ArtworkTest, AccentsAreTealBlueForReadingAndOrangeRedForBurning) {
    const QColor vantrel = Accent(Program::Vantrel);
    const QColor korvane = Accent(Program::Korvane);
    EXPECT_GE(AccentHue(Program::Vantrel), 180.0);
    EXPECT_LE(AccentHue(Program::Vantrel), 215.0);
    EXPECT_LT(HueDistance(AccentHue(Program::Korvane), 15.0), 20.0);
    for (const QColor& c : {vantrel, korvane}) {
        EXPECT_GT(c.hsvSaturationF(), 0.6f) << c.name().toStdString();
    }
    EXPECT_LT(vantrel.valueF(), 0.7f) << "a deep colour, not a pale one";
}

TEST(ArtworkTest, EachProgramsPicturesWearItsColour) {
    struct Case {
        std::string what;
        std::function<QImage(Program)> paint;
        double tolerance;  // degrees of hue
    };
    const Case cases[] = {
        {"header", [](Program p) { return Header(p); }, 15},
        {"watermark", [](Program p) { return Watermark(p); }, 15},
        {"icon 48", [](Program p) { return Icon(p, 48); }, 30},
        {"icon 16", [](Program p) { return Icon(p, 16); }, 30},
    };
    for (const Case& c : cases) {
        for (Program p : kPrograms) {
            const double hue = MeanHue(c.paint(p));
            EXPECT_LT(HueDistance(hue, AccentHue(p)), c.tolerance)
                << NameOf(p) << " " << c.what << " mean hue " << hue << " accent " << AccentHue(p);
        }
    }
}

TEST(ArtworkTest, TheTwoProgramsPicturesDiffer) {
    const std::vector<Picture> vantrel = AllPictures(Program::Vantrel);
    const std::vector<Picture> korvane = AllPictures(Program::Korvane);
    ASSERT_EQ(vantrel.size(), korvane.size());
    for (size_t i = 0; i < vantrel.size(); ++i) {
        const int area = vantrel[i].size.width() * vantrel[i].size.height();
        EXPECT_GT(DifferentPixels(vantrel[i].image, korvane[i].image), area / 5) << vantrel[i].what;
    }
}

TEST(ArtworkTest, WaitFramesAllDiffer) {
    for (Program p : kPrograms) {
        const std::vector<QImage> frames = WaitFrames(p);
        ASSERT_EQ(frames.size(), 4u);
        const int area = 72 * 96;
        for (size_t i = 0; i < frames.size(); ++i) {
            for (size_t j = i + 1; j < frames.size(); ++j) {
                EXPECT_GT(DifferentPixels(frames[i], frames[j]), area / 50)
                    << NameOf(p) << " frames " << i << " and " << j;
            }
        }
    }
}

TEST(ArtworkTest, WindowIconHoldsTheThreeSizes) {
    for (Program p : kPrograms) {
        const QList<QSize> sizes = WindowIcon(p).availableSizes();
        for (int size : {16, 32, 48}) {
            EXPECT_TRUE(sizes.contains(QSize(size, size))) << NameOf(p) << " " << size;
        }
    }
}

TEST(ArtworkTest, HandCursorPointsWithItsFingertip) {
    const QCursor cursor = HandCursor();
    EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cursor.hotSpot(), QPoint(6, 0));
    const QImage picture = cursor.pixmap().toImage();
    ASSERT_EQ(picture.size(), QSize(32, 32));
    // The fingertip is the topmost point and sits on the hot spot.
    EXPECT_GE(qAlpha(picture.pixel(6, 0)), 128);
    for (int x = 0; x < 32; ++x) {
        if (std::abs(x - 6) > 2) {
            EXPECT_EQ(qAlpha(picture.pixel(x, 0)), 0) << "x " << x;
        }
    }

    const QBitmap mask = cursor.mask();
    ASSERT_FALSE(mask.isNull());
    const QImage shape = mask.toImage().convertToFormat(QImage::Format_Mono);
    ASSERT_EQ(shape.size(), QSize(32, 32));
    auto set = [&shape](int x, int y) { return shape.pixelIndex(x, y) == Qt::color1; };
    EXPECT_TRUE(set(6, 0));
    EXPECT_TRUE(set(10, 20)) << "the palm";
    EXPECT_FALSE(set(31, 0));
    EXPECT_FALSE(set(0, 31));
    int covered = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            covered += set(x, y) ? 1 : 0;
        }
    }
    EXPECT_GT(covered, 32 * 32 / 5);
    EXPECT_LT(covered, 32 * 32 * 3 / 4);
}

}  // namespace
}  // namespace artwork
