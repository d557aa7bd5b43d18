// Small helpers for building the pages' elements.

// An element with attributes ("class", "text" for its text, others as given) and children.
export function el(tag, attributes = {}, ...children) {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (value === null || value === undefined || value === false) {
            continue;
        }
        if (name === 'text') {
            element.textContent = String(value);
        } else {
            element.setAttribute(name, value === true ? '' : String(value));
        }
    }
    element.append(...children.filter((child) => child !== null && child !== undefined));
    return element;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// "2026-12-13 10:04:05" in the browser's time zone.
export function formatDateTime(timeMs) {
    if (!Number.isFinite(timeMs) || timeMs <= 0) {
        return '—';
    }
    const d = new Date(timeMs);
    return (
        `${d.getFullYear()}-${twoDigits(d.getMonth() + 1)}-${twoDigits(d.getDate())} ` +
        `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}:${twoDigits(d.getSeconds())}`
    );
}

export function formatTime(timeMs) {
    return formatDateTime(timeMs).slice(11);
}

// A rate for a figure: whole above 10, one decimal below; "…" while it is not known yet,
// "—" (NaN) when it cannot be known.
export function formatRate(rate) {
    if (rate === null || rate === undefined) {
        return '…';
    }
    if (!Number.isFinite(rate)) {
        return '—';
    }
    return rate >= 10 ? String(Math.round(rate)) : rate.toFixed(1);
}

// A channel value as the service wrote it: numbers with up to five significant digits.
export function formatValue(value) {
    if (typeof value !== 'number') {
        return value === undefined || value === null ? '—' : String(value);
    }
    if (value === 0) {
        return '0';
    }
    const magnitude = Math.abs(value);
    return magnitude >= 1e6 || magnitude < 1e-3 ? value.toExponential(3) : String(Number(value.toPrecision(5)));
}
