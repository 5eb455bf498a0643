#include <QApplication>

#include "burner/korvane_sheet.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    CKorvaneApp korvane;
    korvane.InitInstance();
    return 0;
}
