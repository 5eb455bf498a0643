#include <QApplication>

#include "grabber/vantrel_sheet.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    CVantrelApp vantrel;
    vantrel.InitInstance();
    return 0;
}
