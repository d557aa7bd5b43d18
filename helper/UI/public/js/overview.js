// The overview: the active self-diagnosis messages and one card per source.

import { el, formatDateTime, formatRate, formatTime } from './dom.js';
import { shownUnit } from './status.js';

// Channels named on a card at most; the rest are counted.
const LISTED_CHANNELS = 12;

const SEVERITY_TEXT = { critical: 'Critical', warning: 'Warning', information: 'Information' };

export function renderDiagnosis(container, statusPill, messages, systemOk) {
    if (messages === null) {
        container.replaceChildren(
            el('p', { class: 'placeholder', text: 'The self-diagnosis is not available yet.' }),
        );
        statusPill.textContent = '';
        statusPill.className = 'pill';
        return;
    }
    statusPill.textContent = messages.length === 0 ? 'all clear' : systemOk ? 'warnings' : 'critical';
    statusPill.className = `pill ${messages.length === 0 ? 'ok' : systemOk ? 'warn' : 'bad'}`;
    if (messages.length === 0) {
        container.replaceChildren(
            el(
                'p',
                { class: 'empty-state', id: 'diagnosis-empty' },
                el('strong', { text: 'No active self-diagnosis messages.' }),
                ' The service reports no problem.',
            ),
        );
        return;
    }
    const rows = messages.map((m) =>
        el(
            'li',
            { class: `diagnosis ${m.severity}`, 'data-code': m.code },
            el('span', { class: `severity ${m.severity}`, text: SEVERITY_TEXT[m.severity] }),
            el(
                'span',
                { class: 'code', title: m.sourceIndex === null ? '' : `message ${m.baseCode} of source ${m.sourceIndex}` },
                String(m.code),
            ),
            el('time', { class: 'when', datetime: new Date(m.timeMs || 0).toISOString(), text: formatDateTime(m.timeMs) }),
            el('span', { class: 'text', text: m.text }),
        ),
    );
    container.replaceChildren(el('ul', { class: 'diagnosis-list', id: 'diagnosis-list' }, ...rows));
}

function figure(label, value, extraClass = '') {
    return el(
        'div',
        { class: `figure ${extraClass}`.trim() },
        el('dt', { text: label }),
        el('dd', { text: value }),
    );
}

function count(value) {
    return value === null || value === undefined ? '—' : String(value);
}

// The channels of a source by key, each with its unit: "Speed (rpm), Temperature (°C), State".
function channelList(channels) {
    if (!channels || channels.length === 0) {
        return null;
    }
    const items = channels.slice(0, LISTED_CHANNELS).map((c, i) => {
        const unit = shownUnit(c.unit);
        return el(
            'li',
            { 'data-channel': i },
            el('span', { class: 'key', text: c.key || `Channel ${i + 1}` }),
            unit ? el('span', { class: 'unit', text: unit }) : null,
        );
    });
    if (channels.length > LISTED_CHANNELS) {
        items.push(el('li', { class: 'more', text: `and ${channels.length - LISTED_CHANNELS} more` }));
    }
    return el('ul', { class: 'channel-list', 'aria-label': 'Channels' }, ...items);
}

function connectionText(s) {
    if (s.connected) {
        return 'connected';
    }
    return s.connection === 'connecting' ? 'connecting' : 'not connected';
}

// channels: source index to its channels ({key, unit, name}) where the service described them.
export function renderSources(container, sources, names, rates, channels = new Map()) {
    if (sources.length === 0) {
        container.replaceChildren(el('p', { class: 'placeholder', text: 'No source is configured.' }));
        return;
    }
    const cards = sources.map((s) => {
        const name = names.get(s.index) ?? `Source ${s.index}`;
        const rate = rates.get(s.index);
        const held =
            s.bufferUsed === null ? '' : `${s.bufferUsed} sample${s.bufferUsed === 1 ? '' : 's'}`;
        let bufferText = held || '—';
        if (s.fillRatio !== null && Number.isFinite(s.fillRatio)) {
            bufferText = `${(s.fillRatio * 100).toFixed(s.fillRatio < 0.1 ? 1 : 0)} % full${held ? ` (${held})` : ''}`;
        } else if (s.bufferHigh) {
            bufferText += ' (≥ 80 % full)';
        }
        const processingText = s.processingRunning
            ? `running (thread ${s.processingThreadId})`
            : 'not running';
        return el(
            'article',
            { class: `card source ${s.connected ? 'connected' : 'disconnected'}`, 'data-index': s.index },
            el(
                'header',
                {},
                el('h3', { class: 'source-name', text: name }),
                el('span', {
                    class: `pill connection ${s.connected ? 'ok' : s.connection === 'connecting' ? 'warn' : 'bad'}`,
                    text: connectionText(s),
                }),
            ),
            !s.connected && s.connectionError
                ? el('p', { class: 'connection-error', text: s.connectionError })
                : null,
            el(
                'dl',
                { class: 'figures' },
                figure('Type', s.type ?? '—', 'type'),
                figure('Read samples per second', s.connected ? formatRate(rate ?? null) : '0', 'rate'),
                figure('Ring buffer', bufferText, `buffer${s.bufferHigh ? ' warn' : ''}`),
                figure('Unsent samples', count(s.unsentSamples), 'unsent'),
                s.storeSamples === null ? null : figure('In the store', count(s.storeSamples), 'stored'),
                figure('Processing thread', processingText, `processing${s.processingRunning ? '' : ' warn'}`),
                figure(
                    'Sampling thread',
                    s.samplingThreadId ? `thread ${s.samplingThreadId}` : 'not running',
                    'sampling',
                ),
                figure('Described rate', s.samplingRate === null ? '—' : `${s.samplingRate} Hz`),
                figure('Channels', count(s.channels)),
            ),
            channelList(channels.get(s.index)),
            s.address ? el('p', { class: 'address', text: s.address }) : null,
        );
    });
    container.replaceChildren(...cards);
}

export function renderUpdated(element, timeMs) {
    element.textContent = timeMs ? `updated ${formatTime(timeMs)}` : '';
}
