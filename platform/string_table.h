// A program's texts by numeric id, compiled in.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include <QString>

namespace platform {

class StringTable {
public:
    StringTable(std::initializer_list<std::pair<const int, const char*>> entries)
        : entries_(entries) {}
    // The text of an id; empty for an id the table does not hold.
    std::string Load(int id) const {
        auto it = entries_.find(id);
        return it == entries_.end() ? std::string() : std::string(it->second);
    }
    QString Q(int id) const { return QString::fromUtf8(Load(id).c_str()); }

private:
    std::map<int, const char*> entries_;
};

// Puts the values, in order, where the pattern has %s, %d or a number's place with a precision
// such as %.2f (the caller formats the value); "%%" stands for a percent sign. The values are
// never read as patterns themselves.
inline QString Fill(const QString& pattern, std::initializer_list<QString> values) {
    QString out;
    auto next = values.begin();
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            qsizetype end = i + 1;  // past a precision, at the conversion
            if (pattern[end] == '.') {
                ++end;
                while (end < pattern.size() && pattern[end].isDigit()) {
                    ++end;
                }
            }
            if (end < pattern.size() && next != values.end()) {
                const QChar kind = pattern[end];
                const bool plain = end == i + 1 && (kind == 's' || kind == 'd');
                if (plain || (end > i + 1 && kind == 'f')) {
                    out += *next++;
                    i = end;
                    continue;
                }
            }
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace platform
