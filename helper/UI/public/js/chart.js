// A small line chart of one channel, drawn as SVG.

const SVG = 'http://www.w3.org/2000/svg';
export const CHART_WIDTH = 300;
export const CHART_HEIGHT = 80;
const PADDING = 4;

// The polylines of the points ({timeMs, value}) scaled into the chart: one list of "x,y" per run
// of points with a value (a missing value breaks the line). Also the value range shown, and the
// markers ({x, text}) of points that carry one (an end of file) instead of a value.
export function chartGeometry(points, width = CHART_WIDTH, height = CHART_HEIGHT) {
    const valued = points.filter((p) => p.value !== null && Number.isFinite(p.value));
    if (valued.length === 0) {
        const markers = points.some((p) => p.marker)
            ? [{ x: width - PADDING, text: points.filter((p) => p.marker).pop().marker }]
            : [];
        return { lines: [], markers, min: null, max: null };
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
    const markers = [];
    let current = [];
    points.forEach((p, i) => {
        if (p.marker) {
            markers.push({ x: Number(x(p, i).toFixed(1)), text: p.marker });
        }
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
    return { lines, markers, min: flat ? min + 1 : min, max: flat ? max - 1 : max };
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
    for (const marker of geometry.markers) {
        const line = document.createElementNS(SVG, 'line');
        line.setAttribute('class', 'chart-marker');
        line.setAttribute('x1', String(marker.x));
        line.setAttribute('x2', String(marker.x));
        line.setAttribute('y1', '0');
        line.setAttribute('y2', String(CHART_HEIGHT));
        line.setAttribute('vector-effect', 'non-scaling-stroke');
        const title = document.createElementNS(SVG, 'title');
        title.textContent = marker.text;
        line.append(title);
        svg.append(line);
    }
    return geometry;
}
