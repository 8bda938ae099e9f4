#!/usr/bin/env python3
"""Draws bench/haproxy_scaling's table as an SVG with two panels: requests per
second against the number of hosts, beside the line of perfect scaling from
one host, and HAProxy's own CPU per host core against the 0.1 target.

    plot_scaling.py TABLE.md OUT.svg
"""
import sys


def read_table(path):
    rows = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if cells and cells[0].isdigit():
                rows.append((int(cells[0]), float(cells[1]), float(cells[3])))
    return rows


def panel(left, top, width, height, x_max, y_max, title, y_label, y_ticks):
    """The frame, ticks and labels of one panel; returns it and its mapping."""
    def x_at(value):
        return left + value / x_max * width

    def y_at(value):
        return top + height - value / y_max * height

    parts = [f'<text x="{left + width / 2}" y="{top - 14}" text-anchor="middle" '
             f'font-size="15" font-weight="bold">{title}</text>',
             f'<rect x="{left}" y="{top}" width="{width}" height="{height}" fill="none" stroke="#444"/>']
    for tick in range(0, x_max + 1):
        x = x_at(tick)
        parts.append(f'<line x1="{x}" y1="{top + height}" x2="{x}" y2="{top + height + 5}" stroke="#444"/>')
        parts.append(f'<text x="{x}" y="{top + height + 20}" text-anchor="middle" font-size="12">{tick}</text>')
    for tick in y_ticks:
        y = y_at(tick)
        parts.append(f'<line x1="{left}" y1="{y}" x2="{left + width}" y2="{y}" stroke="#ddd"/>')
        label = f"{tick:g}" if tick < 1000 else f"{tick / 1000:g}k"
        parts.append(f'<text x="{left - 6}" y="{y + 4}" text-anchor="end" font-size="12">{label}</text>')
    parts.append(f'<text x="{left + width / 2}" y="{top + height + 40}" text-anchor="middle" '
                 f'font-size="13">hosts, one core each</text>')
    parts.append(f'<text transform="translate({left - 48},{top + height / 2}) rotate(-90)" '
                 f'text-anchor="middle" font-size="13">{y_label}</text>')
    return parts, x_at, y_at


def nice_ticks(top_value, count=5):
    step = top_value / count
    magnitude = 10 ** (len(str(int(step))) - 1) if step >= 1 else 0.01
    for factor in (1, 2, 2.5, 5, 10):
        if step <= factor * magnitude:
            step = factor * magnitude
            break
    ticks = [round(i * step, 6) for i in range(0, count + 2)]
    return [t for t in ticks if t <= top_value * 1.0001], step


def label_dx(hosts):
    return -6 if hosts == 8 else 6


def label_anchor(hosts):
    return "end" if hosts == 8 else "start"


def series(x_at, y_at, points, colour, label, label_dy):
    """A line through (hosts, value) points, a dot and a value label at each."""
    parts = [f'<polyline points="{" ".join(f"{x_at(h)},{y_at(v)}" for h, v in points)}" '
             f'fill="none" stroke="{colour}" stroke-width="2.5"/>']
    for hosts, value in points:
        parts.append(f'<circle cx="{x_at(hosts)}" cy="{y_at(value)}" r="4" fill="{colour}"/>')
        parts.append(f'<text x="{x_at(hosts) + label_dx(hosts)}" y="{y_at(value) + label_dy}" '
                     f'font-size="12" text-anchor="{label_anchor(hosts)}" fill="{colour}">'
                     f'{label(value)}</text>')
    return parts


def main():
    rows = read_table(sys.argv[1])
    if not rows:
        sys.exit("no rows in " + sys.argv[1])
    x_max = 8
    one_host = next(rate for hosts, rate, _ in rows if hosts == 1)
    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="900" height="380" '
           'font-family="sans-serif" viewBox="0 0 900 380">',
           '<rect width="900" height="380" fill="white"/>']

    # Requests per second, and perfect scaling from one host.
    rate_top = max(one_host * x_max, max(rate for _, rate, _ in rows)) * 1.05
    ticks, _ = nice_ticks(rate_top)
    parts, x_at, y_at = panel(90, 50, 330, 250, x_max, rate_top, "Requests per second",
                              "requests/s", ticks)
    svg += parts
    svg.append(f'<line x1="{x_at(0)}" y1="{y_at(0)}" x2="{x_at(x_max)}" y2="{y_at(one_host * x_max)}" '
               'stroke="#999" stroke-dasharray="6,4"/>')
    svg.append(f'<text x="{x_at(x_max) - 4}" y="{y_at(one_host * x_max) + 16}" text-anchor="end" '
               'font-size="12" fill="#777">N x one host</text>')
    svg += series(x_at, y_at, [(h, r) for h, r, _ in rows], "#1f5fa8", lambda v: f"{v:.0f}", -8)

    # HAProxy's own CPU per host core it balances, against the 0.1 target.
    share_top = max(0.12, max(share for _, _, share in rows) * 1.2)
    ticks, _ = nice_ticks(share_top)
    parts, x_at, y_at = panel(540, 50, 330, 250, x_max, share_top, "HAProxy CPU per host core",
                              "cores / host core", ticks)
    svg += parts
    svg.append(f'<line x1="{x_at(0)}" y1="{y_at(0.1)}" x2="{x_at(x_max)}" y2="{y_at(0.1)}" '
               'stroke="#c0392b" stroke-dasharray="6,4"/>')
    svg.append(f'<text x="{x_at(x_max) - 4}" y="{y_at(0.1) - 6}" text-anchor="end" font-size="12" '
               'fill="#c0392b">target: at most 0.1</text>')
    svg += series(x_at, y_at, [(h, s) for h, _, s in rows], "#2e7d32", lambda v: f"{v:.3f}", 16)
    svg.append("</svg>")
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("\n".join(svg) + "\n")


if __name__ == "__main__":
    main()
