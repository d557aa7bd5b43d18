// A small line chart of one channel, drawn as SVG.

const SVG = 'http://www.w3.org/2000/svg';
export const CHART_WIDTH = 300;
export const CHART_HEIGHT = 80;
const PADDING = 4;

// The polylines of the points ({timeMs, value}) scaled into the chart: one list of "x,y" per run
// of points with a value (a missing value breaks the line). Also the value range shown.
export function chartGeometry(points, width = CHART_WIDTH, height = CHART_HEIGHT) {
    const valued = points.filter((p) => p.value !== null && Number.isFinite(p.value));
    if (valued.length === 0) {
        return { lines: [], min: null, max: null };
    }
    let min = Math.min(...valued.map((p) => p.value));
    let max = Math.max(...valued.map((p) => p.value));
    const flat = max === min;
    if (flat) {
        min -= 1;
        max += 1;
    }
    const first = points[0].timeMs;
    const last = points[points.length - 1].timeMs;
    const span = last - first;
    const x = (p, i) =>
        span > 0
            ? PADDING + ((p.timeMs - first) / span) * (width - 2 * PADDING)
            : PADDING + (points.length > 1 ? (i / (points.length - 1)) * (width - 2 * PADDING) : 0);
    const y = (value) => height - PADDING - ((value - min) / (max - min)) * (height - 2 * PADDING);
    const lines = [];
    let current = [];
    points.forEach((p, i) => {
        if (p.value === null || !Number.isFinite(p.value)) {
            if (current.length > 0) {
                lines.push(current);
            }
            current = [];
            return;
        }
        current.push(`${x(p, i).toFixed(1)},${y(p.value).toFixed(1)}`);
    });
    if (current.length > 0) {
        lines.push(current);
    }
    return { lines, min: flat ? min + 1 : min, max: flat ? max - 1 : max };
}

// Draws the chart into an <svg> element (replacing what it held).
export function drawChart(svg, points, label) {
    svg.setAttribute('viewBox', `0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
    svg.replaceChildren();
    const frame = document.createElementNS(SVG, 'rect');
    frame.setAttribute('class', 'chart-frame');
    frame.setAttribute('x', '0');
    frame.setAttribute('y', '0');
    frame.setAttribute('width', String(CHART_WIDTH));
    frame.setAttribute('height', String(CHART_HEIGHT));
    svg.append(frame);
    const geometry = chartGeometry(points);
    for (const line of geometry.lines) {
        if (line.length === 1) {
            const [cx, cy] = line[0].split(',');
            const dot = document.createElementNS(SVG, 'circle');
            dot.setAttribute('class', 'chart-dot');
            dot.setAttribute('cx', cx);
            dot.setAttribute('cy', cy);
            dot.setAttribute('r', '2');
            svg.append(dot);
            continue;
        }
        const polyline = document.createElementNS(SVG, 'polyline');
        polyline.setAttribute('class', 'chart-line');
        polyline.setAttribute('points', line.join(' '));
        polyline.setAttribute('vector-effect', 'non-scaling-stroke');
        svg.append(polyline);
    }
    return geometry;
}
