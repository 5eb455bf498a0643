// render_artwork: writes the programs' pictures as PNG files, for installing and for looking at.
#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <cstdio>

#include "wizard/artwork.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

bool Save(const QImage& image, const QDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    if (image.isNull() || !image.save(path, "PNG")) {
        std::fprintf(stderr, "render_artwork: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs at build time on machines without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    }
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_artwork OUTDIR\n");
        return kExitUsage;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "render_artwork: cannot create %s\n", argv[1]);
        return kExitError;
    }

    struct Named {
        artwork::Program program;
        const char* name;
    };
    static constexpr Named kPrograms[] = {{artwork::Program::Vantrel, "vantrel"},
                                          {artwork::Program::Korvane, "korvane"}};
    bool ok = true;
    for (const Named& n : kPrograms) {
        const QString base = QString::fromLatin1(n.name);
        for (int size : {16, 32, 48, 256}) {
            ok &= Save(artwork::Icon(n.program, size), dir,
                       QStringLiteral("%1-%2.png").arg(base).arg(size));
        }
        ok &= Save(artwork::Watermark(n.program), dir, base + QStringLiteral("-watermark.png"));
        ok &= Save(artwork::Header(n.program), dir, base + QStringLiteral("-header.png"));
        const std::vector<QImage> frames = artwork::WaitFrames(n.program);
        for (size_t i = 0; i < frames.size(); ++i) {
            ok &= Save(frames[i], dir, QStringLiteral("%1-wait-%2.png").arg(base).arg(i));
        }
    }
    return ok ? 0 : kExitError;
}
