#include "Render.h"

#include <algorithm>
#include <string>

#include "Values.h"

namespace Quarnctl {

namespace {

bool IsNumber(const FireDAC::TFDValue& value) {
    const auto c = FireDAC::StorageClassOf(value);
    return c == FireDAC::TFDStorageClass::Integer || c == FireDAC::TFDStorageClass::Real;
}

void Pad(std::ostream& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.put(' ');
}

void RenderTable(std::ostream& out, const FireDAC::TFDTableMeta& meta, const std::vector<FireDAC::TFDRow>& rows) {
    const std::size_t n = meta.Columns.size();
    std::vector<std::string> header(n);
    std::vector<std::size_t> widths(n);
    for (std::size_t j = 0; j < n; ++j) {
        header[j] = EscapeText(meta.Columns[j].Name);
        widths[j] = DisplayWidth(header[j]);
    }
    // Every cell is shown once to measure it and kept for the output.
    std::vector<std::string> cells;
    std::vector<std::size_t> cellWidths;
    cells.reserve(rows.size() * n);
    cellWidths.reserve(rows.size() * n);
    for (const FireDAC::TFDRow& row : rows) {
        for (std::size_t j = 0; j < n; ++j) {
            cells.push_back(CellText(row[j]));
            cellWidths.push_back(DisplayWidth(cells.back()));
            widths[j] = std::max(widths[j], cellWidths.back());
        }
    }

    auto line = [&](auto&& cell, auto&& width, auto&& rightAligned) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j) out << "  ";
            const std::size_t gap = widths[j] - width(j);
            if (rightAligned(j)) Pad(out, gap);
            out << cell(j);
            if (!rightAligned(j) && j + 1 < n) Pad(out, gap);
        }
        out << '\n';
    };
    line([&](std::size_t j) -> const std::string& { return header[j]; },
         [&](std::size_t j) { return DisplayWidth(header[j]); }, [](std::size_t) { return false; });
    line([&](std::size_t j) { return std::string(widths[j], '-'); }, [&](std::size_t j) { return widths[j]; },
         [](std::size_t) { return false; });
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t base = r * n;
        line([&](std::size_t j) -> const std::string& { return cells[base + j]; },
             [&](std::size_t j) { return cellWidths[base + j]; }, [&](std::size_t j) { return IsNumber(rows[r][j]); });
    }
    out << '(' << rows.size() << (rows.size() == 1 ? " row)\n" : " rows)\n");
}

void RenderTsv(std::ostream& out, const FireDAC::TFDTableMeta& meta, const std::vector<FireDAC::TFDRow>& rows) {
    const std::size_t n = meta.Columns.size();
    for (std::size_t j = 0; j < n; ++j) out << (j ? "\t" : "") << EscapeText(meta.Columns[j].Name);
    out << '\n';
    for (const FireDAC::TFDRow& row : rows) {
        for (std::size_t j = 0; j < n; ++j) out << (j ? "\t" : "") << CellText(row[j]);
        out << '\n';
    }
}

void CsvQuoted(std::ostream& out, std::string_view text) {
    out << '"';
    for (char c : text) {
        if (c == '"') out << '"';
        out << c;
    }
    out << '"';
}

void RenderCsv(std::ostream& out, const FireDAC::TFDTableMeta& meta, const std::vector<FireDAC::TFDRow>& rows) {
    const std::size_t n = meta.Columns.size();
    for (std::size_t j = 0; j < n; ++j) {
        if (j) out << ',';
        const std::string& name = meta.Columns[j].Name;
        if (name.find_first_of(",\"\r\n") == std::string::npos)
            out << name;
        else
            CsvQuoted(out, name);
    }
    out << "\r\n";
    for (const FireDAC::TFDRow& row : rows) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j) out << ',';
            switch (FireDAC::StorageClassOf(row[j])) {
            case FireDAC::TFDStorageClass::Null: break;
            case FireDAC::TFDStorageClass::Text:
                // Text that is not UTF-8 is not quoted, so it cannot be taken for a text.
                if (IsTextBytes(row[j]))
                    out << TextBytesLiteral(std::get<std::string>(row[j]));
                else
                    CsvQuoted(out, std::get<std::string>(row[j]));
                break;
            default: out << CellText(row[j]); break;
            }
        }
        out << "\r\n";
    }
}

void RenderJson(std::ostream& out, const FireDAC::TFDTableMeta& meta, const std::vector<FireDAC::TFDRow>& rows) {
    if (rows.empty()) {
        out << "[]\n";
        return;
    }
    out << "[\n";
    std::vector<std::pair<std::string_view, const FireDAC::TFDValue*>> members(meta.Columns.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t j = 0; j < meta.Columns.size(); ++j) members[j] = {meta.Columns[j].Name, &rows[r][j]};
        out << JsonObjectText(members) << (r + 1 < rows.size() ? ",\n" : "\n");
    }
    out << "]\n";
}

} // namespace

std::optional<Format> ParseFormat(std::string_view name) {
    if (name == "table") return Format::Table;
    if (name == "tsv") return Format::Tsv;
    if (name == "csv") return Format::Csv;
    if (name == "json") return Format::Json;
    return std::nullopt;
}

void Render(std::ostream& out, const FireDAC::TFDTableMeta& meta, const std::vector<FireDAC::TFDRow>& rows,
            Format format) {
    switch (format) {
    case Format::Table: RenderTable(out, meta, rows); break;
    case Format::Tsv: RenderTsv(out, meta, rows); break;
    case Format::Csv: RenderCsv(out, meta, rows); break;
    case Format::Json: RenderJson(out, meta, rows); break;
    }
}

} // namespace Quarnctl
