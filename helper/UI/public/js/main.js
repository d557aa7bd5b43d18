// The page's start: the pages behind the tabs, the refresh every 2 s, and the notice shown while
// the service does not answer.

import { AdminView } from './admin.js';
import { api, NoAnswer } from './api.js';
import { formatTime } from './dom.js';
import { LogView } from './log.js';
import { renderDiagnosis, renderSources, renderUpdated } from './overview.js';
import { renderSamples } from './samples.js';
import {
    RateMeter,
    SampleHistory,
    collectSources,
    diagnosisMessages,
    parseDocument,
    parseMetrics,
    sampleTexts,
    sourceDescriptions,
    sourceNamesByThreadId,
    unambiguousSourceProviders,
} from './status.js';

const REFRESH_MS = 2000;
const METRICS_RECHECK_MS = 60000;
// The sources' descriptions are asked for again when a pipeline was rebuilt, and at least this
// often (a replay takes its channels from the file it opens).
const DESCRIPTIONS_RECHECK_MS = 30000;
const VIEWS = ['overview', 'samples', 'log', 'settings'];

const page = {
    view: null,
    lastAnswerMs: 0,
    noAnswerSince: 0,
    versionKnown: false,
    // Names of the sources by index; looked up again when a sampling thread changes.
    names: new Map(),
    namedThreads: '',
    // The channels of each source ({key, unit, name}), by index, from GET /api/sources.
    channels: new Map(),
    describedThreads: null,
    describedAtMs: 0,
    // Whether the service offers /metrics: null until asked, then asked again now and then.
    metrics: null,
    metricsCheckedMs: 0,
    counterRates: new RateMeter(null),
    readRates: new RateMeter(),
    rateByIndex: new Map(),
    histories: new Map(),
};

const banner = document.getElementById('service-state');
const logView = new LogView(serviceAnswered, serviceSilent);
const adminView = new AdminView();

function serviceAnswered() {
    page.lastAnswerMs = Date.now();
    if (page.noAnswerSince) {
        page.noAnswerSince = 0;
        page.namedThreads = '';
        page.describedThreads = null;
        page.metrics = null;
        loadVersion();
    }
    banner.hidden = true;
    banner.textContent = '';
    document.body.classList.remove('stale');
}

function serviceSilent() {
    if (!page.noAnswerSince) {
        page.noAnswerSince = Date.now();
    }
    adminView.forgetLogin();
    const since = formatTime(page.noAnswerSince);
    const last = page.lastAnswerMs
        ? `What the page shows is from ${formatTime(page.lastAnswerMs)} and may be out of date.`
        : 'Nothing could be loaded yet.';
    banner.replaceChildren();
    const strong = document.createElement('strong');
    strong.textContent = `The service does not answer (since ${since}).`;
    banner.append(strong, ` ${last} The page tries again every ${REFRESH_MS / 1000} s.`);
    banner.hidden = false;
    document.body.classList.add('stale');
}

async function loadVersion() {
    const element = document.getElementById('version');
    try {
        const answer = await api.version();
        const version = answer.ok ? parseDocument(answer.text) : null;
        if (!version) {
            element.textContent = 'version unknown';
            return;
        }
        const number = ['Main_Vantrel_Version', 'Sub_Vantrel_Version', 'Detail_Vantrel_Version']
            .map((key) => version[key])
            .filter((part) => part !== undefined && part !== '')
            .join('.');
        element.textContent = `version ${number || '?'}`;
        element.title = [
            version.Full_Repo_tag && `tag ${version.Full_Repo_tag}`,
            version.BUILD_DATE && `built ${version.BUILD_DATE}`,
            version.BRANCH_NAME && `branch ${version.BRANCH_NAME}`,
            version.Git_Commit_id && `commit ${version.Git_Commit_id}`,
        ]
            .filter(Boolean)
            .join(', ');
        page.versionKnown = true;
    } catch (error) {
        if (!(error instanceof NoAnswer)) {
            throw error;
        }
    }
}

// The document of every component is costly for the service (it runs its disc and process
// checks), so it is asked for only when the set of sampling threads has changed.
async function refreshNames(sources) {
    const threads = sources.map((s) => `${s.index}:${s.samplingThreadId ?? 0}`).join(',');
    if (threads === page.namedThreads) {
        return;
    }
    page.namedThreads = threads;
    try {
        const answer = await api.status('all');
        const byThread = sourceNamesByThreadId(parseDocument(answer.text));
        for (const s of sources) {
            const name = byThread.get(s.samplingThreadId);
            if (name) {
                page.names.set(s.index, name);
            }
        }
    } catch {
        page.namedThreads = '';
    }
}

// The names, types and channels of the sources. A service without the route redirects to "/"
// (not followed); the names then come from the other documents.
async function refreshDescriptions(sources, now) {
    const threads = sources.map((s) => `${s.index}:${s.samplingThreadId ?? 0}`).join(',');
    if (threads === page.describedThreads && now - page.describedAtMs < DESCRIPTIONS_RECHECK_MS) {
        return;
    }
    const answer = await api.sources();
    const described = answer.ok ? sourceDescriptions(parseDocument(answer.text)) : null;
    page.describedThreads = threads;
    page.describedAtMs = now;
    if (!described) {
        return;
    }
    for (const [index, source] of described) {
        if (source.name) {
            page.names.set(index, source.name);
        }
        if (source.channels.length > 0 || !source.running) {
            page.channels.set(index, source.channels);
        }
    }
}

// The figures only the service's counters give (samples per second, ring-buffer fill, the
// store), from /metrics where the service offers it; otherwise the samples per second come from
// the read counter in the document of a source, where its kind makes that document its own.
async function sourceFigures(sources, now) {
    const figures = new Map();
    if (page.metrics !== false || now - page.metricsCheckedMs > METRICS_RECHECK_MS) {
        page.metricsCheckedMs = now;
        const answer = await api.metrics();
        const type = answer.ok ? answer.text.slice(0, 200) : '';
        page.metrics = answer.ok && /^# (HELP|TYPE) /m.test(type);
        if (page.metrics) {
            for (const [index, m] of parseMetrics(answer.text)) {
                figures.set(index, {
                    name: m.name,
                    connected: m.connected === undefined ? undefined : m.connected === 1,
                    rate: page.counterRates.update(index, 'metrics', m.samplesRead, now),
                    fillRatio: m.fillRatio,
                    storeSamples: m.storeSamples,
                });
            }
            return figures;
        }
    }
    for (const [index, provider] of unambiguousSourceProviders(sources)) {
        const answer = await api.status(provider);
        const s = sources.find((candidate) => candidate.index === index);
        const counter = Number(parseDocument(answer.text)?.['Sample Number(1-10000)']);
        figures.set(index, {
            rate: page.readRates.update(
                index,
                s.samplingThreadId,
                Number.isInteger(counter) && counter > 0 ? counter : null,
                now,
            ),
        });
    }
    return figures;
}

async function refresh() {
    try {
        // One request after the other: the browser then keeps one connection to the service,
        // and each open connection occupies one of the service's few request threads.
        const sampling = await api.status('sampling');
        const source = await api.status('source');
        const buffer = await api.status('buffer');
        const processing = await api.status('processing');
        const diagnosis = await api.status('RuntimeTests');
        const samples = await api.samples();
        const now = Date.now();
        const sources = collectSources({
            sampling: parseDocument(sampling.text),
            source: parseDocument(source.text),
            buffer: parseDocument(buffer.text),
            processing: parseDocument(processing.text),
        });
        const figures = await sourceFigures(sources, now);
        await refreshDescriptions(sources, now);
        serviceAnswered();
        for (const s of sources) {
            const f = figures.get(s.index) ?? {};
            if (f.connected !== undefined) {
                // The source's own document may know better whether its server answers.
                s.connected = f.connected && (s.connection === null || s.connection === 'connected');
            }
            s.fillRatio = f.fillRatio ?? null;
            s.storeSamples = f.storeSamples ?? null;
            if (f.name) {
                page.names.set(s.index, f.name);
            }
            // A first look gives no rate yet; the one before stays until the next.
            if (f.rate !== null && f.rate !== undefined) {
                page.rateByIndex.set(s.index, f.rate);
            } else if (!s.connected) {
                page.rateByIndex.delete(s.index);
            } else if (!figures.has(s.index)) {
                page.rateByIndex.set(s.index, Number.NaN);
            }
        }
        const diagnosisDocument = parseDocument(diagnosis.text);
        const texts = sampleTexts(parseDocument(samples.text));
        for (const s of sources) {
            if (!page.histories.has(s.index)) {
                page.histories.set(s.index, new SampleHistory());
            }
        }
        for (const [index, list] of texts) {
            if (!page.histories.has(index)) {
                page.histories.set(index, new SampleHistory());
            }
            page.histories.get(index).add(list);
        }
        if (!page.metrics) {
            await refreshNames(sources);
        }

        renderDiagnosis(
            document.getElementById('diagnosis'),
            document.getElementById('system-status'),
            diagnosisMessages(diagnosisDocument),
            diagnosisDocument?.['System Status'] !== false,
        );
        renderSources(document.getElementById('sources'), sources, page.names, page.rateByIndex, page.channels);
        renderUpdated(document.getElementById('overview-updated'), now);
        if (page.view === 'samples') {
            renderSamples(document.getElementById('samples'), page.histories, page.names, page.channels);
            renderUpdated(document.getElementById('samples-updated'), now);
        }
        if (!page.versionKnown) {
            loadVersion();
        }
    } catch (error) {
        if (!(error instanceof NoAnswer)) {
            console.error(error);
        }
        serviceSilent();
    }
    setTimeout(refresh, REFRESH_MS);
}

function showView() {
    const wanted = location.hash.replace(/^#/, '');
    const view = VIEWS.includes(wanted) ? wanted : 'overview';
    if (view === page.view) {
        return;
    }
    page.view = view;
    for (const name of VIEWS) {
        document.getElementById(`view-${name}`).hidden = name !== view;
    }
    for (const link of document.querySelectorAll('nav.tabs a')) {
        if (link.dataset.view === view) {
            link.setAttribute('aria-current', 'page');
        } else {
            link.removeAttribute('aria-current');
        }
    }
    if (view === 'log') {
        logView.show();
    } else {
        logView.hide();
    }
    if (view === 'settings') {
        adminView.show();
    }
    if (view === 'samples' && page.lastAnswerMs) {
        renderSamples(document.getElementById('samples'), page.histories, page.names, page.channels);
    }
}

window.addEventListener('hashchange', showView);
adminView.showSessionState();
showView();
loadVersion();
refresh();
